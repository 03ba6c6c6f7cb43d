// Writes a stream of realistic framed query and response messages to stdout: the bundled sample
// (examples/sample.tapcat) and the input of the throughput benchmark.
//
//   tapcat_gensample [count] [seed]     count messages (default 24), deterministic per seed
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"

using tapcat::dnsmessage::PBDNSMessage;

namespace {

// Makes pairs of a query and its response and writes each message as a length-prefixed frame. main
// draws a name from the table, fills the query, copies it and then adds what belongs to the
// response. One generator serves all the random choices, so adding, removing or moving a draw
// changes the output that follows for the same seed. The clock in now and usec carries over from
// pair to pair and never runs backwards.
struct Name {
    const char* qname;
    uint32_t qtype;
    int rcode;
};

// The last value decides the answers: 0 leads to records, 3 to none. Types 2 and 65 have no case
// of their own in rdataFor and get random bytes.
constexpr Name kNames[] = {
    {"www.example.com.", 1, 0},    {"www.example.com.", 28, 0},    {"mail.example.org.", 15, 0},
    {"api.example.net.", 1, 0},    {"cdn.example.net.", 28, 0},    {"_dmarc.example.org.", 16, 0},
    {"nosuch.example.com.", 1, 3}, {"tracker.ads.example.", 1, 0}, {"time.example.org.", 1, 0},
    {"printer.lan.", 1, 3},        {"example.com.", 2, 0},         {"update.example.net.", 65, 0},
};

// Taking ints lets callers write values such as 0xb8 in braces, where a signed char would be a
// narrowing error. Zero bytes are kept.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

// Uses one draw per byte, so a 16-byte id advances the generator by 16.
std::string randomBytes(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char(rng() & 0xff));
    return s;
}

std::string rdataFor(uint32_t qtype, std::mt19937_64& rng) {
    switch (qtype) {
        case 1:
            // The last byte runs from 1 to 200, so it is never 0 or 255.
            return bytes({93, 184, 216, int(rng() % 200) + 1});
        case 28:
            return bytes(
                {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, int(rng() % 250) + 1});
        case 15:
            // The literal is split after \x07 because the e of example is a hex digit and would be
            // taken into the escape.
            return bytes({0, 10}) +
                   "\x04mail\x07"
                   "example\x03org";
        case 16:
            return "\x1av=DMARC1; p=reject; pct=100";
        default:
            return randomBytes(rng, 12);
    }
}

void writeFrame(const std::vector<uint8_t>& payload) {
    std::string frame;
    // High byte first: a payload of 300 bytes gets the prefix 0x01 0x2c. Two bytes can state at
    // most 65535, so a payload must not be longer.
    frame.push_back(char(payload.size() >> 8));
    frame.push_back(char(payload.size() & 0xff));
    frame.append(payload.begin(), payload.end());
    fwrite(frame.data(), 1, frame.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 24;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2026;
    std::mt19937_64 rng(seed);
    uint32_t now = 1796083200;  // 2026-12-01T00:00:00Z
    uint32_t usec = 0;

    // Each pass writes two messages, so 24 gives 12 pairs and an odd count is rounded up: 5 gives
    // 6.
    for (long i = 0; i < count; i += 2) {
        const Name& name = kNames[rng() % std::size(kNames)];
        bool v6 = rng() % 3 == 0;
        PBDNSMessage query;
        query.type = PBDNSMessage::DNSQueryType;
        query.messageId = randomBytes(rng, 16);
        query.serverIdentity = "resolver-1";
        query.socketFamily = v6 ? PBDNSMessage::INET6 : PBDNSMessage::INET;
        query.socketProtocol = rng() % 5 == 0 ? PBDNSMessage::TCP : PBDNSMessage::UDP;
        if (v6) {
            query.from = bytes(
                {0x20, 0x01, 0x0d, 0xb8, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, int(rng() % 250) + 1});
            query.to = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
        } else {
            query.from = bytes({192, 0, 2, int(rng() % 250) + 1});
            query.to = bytes({198, 51, 100, 53});
        }
        query.fromPort = uint32_t(1024 + rng() % 60000);
        query.toPort = 53;
        query.inBytes = uint64_t(30 + rng() % 30);
        usec += uint32_t(rng() % 400000);
        // Carries whole seconds, and must do so before the remainder is taken: 1200000 adds one
        // second and leaves 200000.
        if (usec >= 1000000) now += usec / 1000000, usec %= 1000000;
        query.timeSec = now;
        query.timeUsec = usec;
        query.id = uint32_t(rng() & 0xffff);
        query.question = PBDNSMessage::DNSQuestion{
            .qName = name.qname, .qType = name.qtype, .qClass = 1, .unknownFields = {}};
        if (rng() % 4 == 0) {
            query.deviceId = randomBytes(rng, 8);
            query.deviceName = "laptop-" + std::to_string(rng() % 40);
            query.requestorId = "office";
        }
        if (rng() % 6 == 0) query.originalRequestorSubnet = bytes({203, 0, 113, 0});

        // Copied once the query is complete, so ids, ports, question and device fields match; from
        // and to are not swapped.
        PBDNSMessage response = query;
        response.type = PBDNSMessage::DNSResponseType;
        response.inBytes = uint64_t(60 + rng() % 200);
        // The inner draw picks the range: one time in ten up to 90149 microseconds, otherwise up
        // to 3149, and at least 150.
        uint32_t latency = uint32_t(150 + rng() % (rng() % 10 == 0 ? 90000 : 3000));
        // Separate variables keep the latency out of the running clock, so the next query may be
        // stamped earlier than this response.
        uint32_t rsec = now, rusec = usec + latency;
        if (rusec >= 1000000) rsec += rusec / 1000000, rusec %= 1000000;
        response.timeSec = rsec;
        response.timeUsec = rusec;
        PBDNSMessage::DNSResponse r;
        r.rcode = uint32_t(name.rcode);
        r.queryTimeSec = now;
        r.queryTimeUsec = usec;
        if (name.rcode == 0) {
            int answers = 1 + int(rng() % 3);
            for (int a = 0; a < answers; ++a) {
                r.rrs.push_back({.name = name.qname,
                                 .type = name.qtype,
                                 .class_ = 1,
                                 .ttl = uint32_t(60 + rng() % 3600),
                                 .rdata = rdataFor(name.qtype, rng),
                                 .udr = {},
                                 .unknownFields = {}});
            }
        }
        // Matches only tracker.ads.example. in the table. It must come after the answers are
        // added, since it clears them and turns rcode 0 into 3.
        if (std::string(name.qname).find("ads") != std::string::npos) {
            r.appliedPolicy = "blocklist.rpz.";
            r.appliedPolicyType = PBDNSMessage::QNAME;
            r.appliedPolicyKind = PBDNSMessage::NXDOMAIN;
            r.appliedPolicyTrigger = "tracker.ads.example.";
            r.appliedPolicyHit = "tracker.ads.example.";
            r.rcode = 3;
            r.rrs.clear();
        }
        if (rng() % 3 == 0) r.tags = {"pool-a", "edge"};
        r.validationState = rng() % 2 ? PBDNSMessage::Secure : PBDNSMessage::Insecure;
        response.response = r;
        if (rng() % 5 == 0) {
            PBDNSMessage::Meta m;
            m.key = "client-group";
            m.value =
                PBDNSMessage::MetaValue{.stringVal = {"staff"}, .intVal = {7}, .unknownFields = {}};
            response.meta.push_back(m);
        }

        // Pointers avoid copying both messages into the list. The query is written first, so if
        // encoding the response fails, its query is already in the output.
        for (PBDNSMessage* msg : {&query, &response}) {
            auto encoded = msg->Marshal();
            if (!encoded) {
                std::fprintf(stderr, "gensample: %s\n", encoded.error().text.c_str());
                return 1;
            }
            writeFrame(*encoded);
        }
    }
    return 0;
}
