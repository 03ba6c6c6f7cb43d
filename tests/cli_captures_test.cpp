// The recordings of two real DNS servers (tests/data/captures) through the real binary: every
// form converts every frame, the recorder gives the bytes back, the messages pair up as the
// servers logged them, the counts are those the recordings were taken with, and the sink gives
// from loopback connections what standard input gives.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const char* const kFiles[] = {"udp4-mixed.pb", "tcp-ipv6.pb", "burst.pb", "cache-hits.pb"};
const std::string kStdinLine = "*** Reading from stdin (use '-l :2222' to listen on a port)\n";
const std::string kRawLine = "*** Will output raw length-prefixed protobuf messages (-b)\n";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& capture(const std::string& name) {
    static std::map<std::string, std::string> files;
    auto [it, added] = files.try_emplace(name);
    if (added) it->second = readFile(sourcePath("tests/data/captures/" + name));
    return it->second;
}

// What the recordings were described with when they were taken, per file.
const json& summaryOf(const std::string& name) {
    static const json all = json::parse(readFile(sourcePath("tests/data/captures/summary.json")));
    for (const json& s : all) {
        if (s.at("file") == name) return s;
    }
    throw std::runtime_error("summary.json does not describe " + name);
}

struct Frame {
    size_t offset;
    size_t payload;
};

std::vector<Frame> framesOf(const std::string& stream) {
    std::vector<Frame> frames;
    for (size_t pos = 0; pos + 2 <= stream.size();) {
        const size_t payload = size_t(uint8_t(stream[pos])) << 8 | uint8_t(stream[pos + 1]);
        frames.push_back({pos, payload});
        pos += 2 + payload;
    }
    return frames;
}

std::vector<std::string> linesOf(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The top-level JSON values of `out`, back to back whatever their layout; a parse error throws.
std::vector<json> documentsOf(const std::string& out) {
    std::vector<json> docs;
    std::istringstream in(out);
    while ((in >> std::ws).peek() != std::char_traits<char>::eof()) {
        json doc;
        in >> doc;
        docs.push_back(std::move(doc));
    }
    return docs;
}

// A file converted with `args` on standard input, once per test program.
const Outcome& converted(const std::string& name, const std::vector<std::string>& args) {
    static std::map<std::pair<std::string, std::vector<std::string>>, Outcome> runs;
    auto [it, added] = runs.try_emplace({name, args});
    if (added) it->second = run(args, capture(name));
    return it->second;
}

std::string argsText(const std::vector<std::string>& args) {
    std::string text = "tapcat";
    for (const std::string& a : args) text += " " + a;
    return text;
}

TEST(Captures, EveryFormConvertsEveryFrameOfEveryFile) {
    struct Form {
        std::vector<std::string> args;
        bool oneLine;
        std::vector<std::string> sameAs;  // the one-line form of the same documents
    } forms[] = {{{"-L"}, true, {}},
                 {{}, false, {"-L"}},
                 {{"-d", "-L"}, true, {}},
                 {{"-d"}, false, {"-d", "-L"}}};
    for (const char* name : kFiles) {
        const std::vector<Frame> frames = framesOf(capture(name));
        ASSERT_EQ(frames.size(), summaryOf(name).at("frames").get<size_t>()) << name;
        for (const Form& form : forms) {
            const std::string what = std::string(name) + ", " + argsText(form.args);
            const Outcome& o = converted(name, form.args);
            ASSERT_EQ(o.status, 0) << what << ": " << o.err;
            EXPECT_EQ(stripLogDates(o.err), kStdinLine) << what;
            const std::vector<json> docs = documentsOf(o.out);
            ASSERT_EQ(docs.size(), frames.size()) << what;
            if (form.oneLine) {
                EXPECT_EQ(linesOf(o.out).size(), frames.size()) << what;
            }
            for (size_t i = 0; i < docs.size(); ++i) {
                ASSERT_TRUE(docs[i].is_object()) << what << ", document " << i;
                EXPECT_EQ(docs[i].at("_offset"), frames[i].offset) << what << ", document " << i;
                EXPECT_EQ(docs[i].at("_pblen"), frames[i].payload) << what << ", document " << i;
            }
            if (!form.sameAs.empty()) {
                EXPECT_TRUE(docs == documentsOf(converted(name, form.sameAs).out))
                    << what << ": other documents than " << argsText(form.sameAs);
            }
        }
        const Outcome& recorded = run({"-b"}, capture(name));
        EXPECT_EQ(recorded.status, 0) << name;
        EXPECT_EQ(stripLogDates(recorded.err), kRawLine + kStdinLine) << name;
        EXPECT_TRUE(recorded.out == capture(name)) << name << ": -b gave other bytes";
    }
}

// Each server logs a query with its response, and an outgoing query with the response it got,
// under one id of their own: each id twice, with the types of one pair.
TEST(Captures, EveryMessageIdPairsAQueryWithItsResponse) {
    struct Form {
        std::vector<std::string> args;
        const char* idKey;
    } forms[] = {{{"-L"}, "messageId"}, {{"-d", "-L"}, "message_id"}};
    for (const char* name : kFiles) {
        for (const Form& form : forms) {
            const std::string what = std::string(name) + ", " + argsText(form.args);
            std::map<std::string, std::vector<int>> types;
            for (const json& doc : documentsOf(converted(name, form.args).out)) {
                types[doc.at(form.idKey).get<std::string>()].push_back(doc.at("type").get<int>());
            }
            EXPECT_EQ(types.size() * 2, summaryOf(name).at("frames").get<size_t>()) << what;
            for (auto& [id, seen] : types) {
                std::sort(seen.begin(), seen.end());
                EXPECT_TRUE(seen == std::vector<int>({1, 2}) || seen == std::vector<int>({3, 4}))
                    << what << ": " << id << " has types " << json(seen).dump();
            }
        }
    }
}

// The counts of the classic form's documents in the shape of summary.json, for the keys that
// it has for the whole message. Enumerations are counted by name where the summary has names.
json countsOf(const std::vector<json>& docs) {
    static const std::map<int, std::string> typeNames = {{1, "DNSQueryType"},
                                                         {2, "DNSResponseType"},
                                                         {3, "DNSOutgoingQueryType"},
                                                         {4, "DNSIncomingResponseType"}};
    static const std::map<int, std::string> families = {{1, "INET"}, {2, "INET6"}};
    static const std::map<int, std::string> protocols = {{1, "UDP"}, {2, "TCP"}};
    auto named = [](const std::map<int, std::string>& names, const json& number) {
        const auto it = names.find(number.get<int>());
        return it == names.end() ? "?" + number.dump() : it->second;
    };
    json counts = {{"frames", docs.size()},
                   {"types", json::object()},
                   {"rcodes", json::object()},
                   {"qtypes", json::object()},
                   {"families", json::object()},
                   {"protocols", json::object()},
                   {"server_identities", json::object()},
                   {"from_addrs", json::object()},
                   {"with_latency", 0},
                   {"max_payload", 0}};
    auto count = [&](const char* key, const std::string& value) {
        json& slot = counts[key][value];
        slot = slot.is_null() ? 1 : slot.get<int>() + 1;
    };
    for (const json& doc : docs) {
        count("types", named(typeNames, doc.at("type")));
        count("families", named(families, doc.at("socketFamily")));
        count("protocols", named(protocols, doc.at("socketProtocol")));
        count("server_identities", doc.at("serverIdentity").get<std::string>());
        count("qtypes", doc.at("question").at("qType").dump());
        if (doc.contains("response") && doc["response"].contains("rcode")) {
            count("rcodes", doc["response"]["rcode"].dump());
        }
        // `from` is always written, as the empty text when the message has none.
        if (doc.at("from") != "") count("from_addrs", doc["from"].get<std::string>());
        if (doc.contains("_latencyUsec"))
            counts["with_latency"] = counts["with_latency"].get<int>() + 1;
        counts["max_payload"] =
            std::max(counts["max_payload"].get<int>(), doc.at("_pblen").get<int>());
    }
    return counts;
}

TEST(Captures, CountsAreThoseTheRecordingsWereTakenWith) {
    for (const char* name : kFiles) {
        const json got = countsOf(documentsOf(converted(name, {"-L"}).out));
        json want;
        for (const auto& [key, value] : got.items()) want[key] = summaryOf(name).at(key);
        EXPECT_EQ(got, want) << name << ": the difference from summary.json: "
                             << json::diff(want, got).dump();
    }
}

// The sink's documents with `_offset` cut out: it counts across all connections.
std::string withoutOffset(const std::string& line) {
    static const std::regex offset(R"re("_offset":\d+,)re");
    return std::regex_replace(line, offset, "", std::regex_constants::format_first_only);
}

TEST(Captures, TheSinkGivesWhatStandardInputGivesConnectionByConnection) {
    // Each line of the files' standard-input documents, to its file and place there.
    std::map<std::string, std::pair<size_t, size_t>> places;
    std::vector<size_t> sizes;
    for (size_t f = 0; f < std::size(kFiles); ++f) {
        const std::vector<std::string> lines = linesOf(converted(kFiles[f], {"-L"}).out);
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_TRUE(places.try_emplace(withoutOffset(lines[i]), f, i).second)
                << kFiles[f] << ": the same document twice: " << lines[i];
        }
        sizes.push_back(lines.size());
    }

    Running sink({"-l", ":0", "-L"});
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    const int port = listeningPort(sink.pid());
    ASSERT_NE(port, 0);
    // One connection per file, half of them over IPv6, all sending at once.
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t f = 0; f < std::size(kFiles); ++f) {
        clients.push_back(std::make_unique<Client>(port, f % 2 ? AF_INET6 : AF_INET));
        ASSERT_TRUE(clients.back()->connected) << kFiles[f];
    }
    std::vector<std::thread> senders;
    for (size_t f = 0; f < std::size(kFiles); ++f) {
        senders.emplace_back([&, f] {
            EXPECT_TRUE(clients[f]->send(capture(kFiles[f]))) << kFiles[f];
            clients[f]->closeNow();
        });
    }
    for (std::thread& t : senders) t.join();
    ASSERT_TRUE(sink.waitForOutLines(places.size(), 60s)) << sink.out().size();
    Outcome o = sink.stop();

    std::vector<size_t> next(std::size(kFiles), 0);
    for (const std::string& line : linesOf(o.out)) {
        const auto place = places.find(withoutOffset(line));
        ASSERT_NE(place, places.end()) << "a document that standard input does not give: " << line;
        const auto [f, i] = place->second;
        ASSERT_EQ(i, next[f]) << kFiles[f] << ": out of order";
        ++next[f];
    }
    EXPECT_EQ(next, sizes);
    const std::string err = stripLogDates(o.err);
    EXPECT_EQ(occurrences(err, "*** Connection from 127.0.0.1:"), 2u) << err;
    EXPECT_EQ(occurrences(err, "*** Connection from [::1]:"), 2u) << err;
    EXPECT_EQ(occurrences(err, "*** Closed connection"), 0u) << err;
}

}  // namespace
