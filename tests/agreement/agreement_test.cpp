// The classic and the full decoder hold each other to account: on every payload they accept
// and reject alike, with the same text once the top-level message names are mapped, and agree
// on every value where the two models overlap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dnsmessage/model.hpp"
#include "fulldnsmessage/model.hpp"
#include "overlap.hpp"
#include "wire/testing.hpp"

namespace tapcat::fulldnsmessage {
namespace {

using wire::testing::Hex;

// The full decoder's text with the classic family's top-level names.
std::string StandardNames(std::string text) {
    // Both prefixes end in ": ", so the list's name cannot match a plain message's text or the
    // reverse, and at most one entry applies. A name further inside the text is left as it is.
    for (const auto& [full, standard] :
         {std::pair<std::string, std::string>{"proto: FullPBDNSMessageList: ",
                                              "proto: PBDNSMessageList: "},
          {"proto: FullPBDNSMessage: ", "proto: PBDNSMessage: "}}) {
        if (text.rfind(full, 0) == 0) return standard + text.substr(full.size());
    }
    return text;
}

// Empty when the decoders agree on `payload`; otherwise what differs.
template <class S, class F>
std::string Disagreement(const std::vector<uint8_t>& payload) {
    S standard;
    F full;
    const Status s = standard.Unmarshal(payload);
    const Status f = full.Unmarshal(payload);
    // Once past this check the two statuses agree, so the rest handles either two errors or two
    // decoded messages.
    if (s.ok() != f.ok()) return "acceptance differs: " + s.text() + " / " + f.text();
    if (!s.ok()) {
        return StandardNames(f.text()) == s.text() ? ""
                                                   : "texts differ: " + s.text() + " / " + f.text();
    }
    // Has to start empty: SameAsStandard puts the first differing field's name here and then
    // prefixes the enclosing names with dots, so a nested difference reads as a path.
    std::string where;
    if (!SameAsStandard(standard, full, where)) return "values differ at " + where;
    return "";
}

// The fixed seeds cover a submessage split over two occurrences of field 12, unknown varint fields
// 99 and 100, an unknown group (a3 06 to a4 06), and a list of two entries. They also keep the
// result from being empty when the environment variable is unset.
std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> seeds = {
        Hex("08 01"),
        Hex("08 01 62 02 10 01 62 02 18 05 6a 05 12 03 98 06 07 a0 06 01"),
        Hex("08 01 b2 01 0e 0a 00 12 0a 10 01 12 02 02 03 10 04 10 7f"),
        Hex("08 01 ba 01 06 08 7f 10 6e 18 01 a3 06 08 01 a4 06"),
        Hex("0a 02 08 01 0a 04 08 02 62 00"),
    };
    // The fuzz seeds: realistic queries and responses.
    if (const char* root = std::getenv("TAPCAT_SOURCE_DIR")) {
        const std::filesystem::path dir = std::filesystem::path(root) / "fuzz/corpus/dnsmessage";
        if (std::filesystem::is_directory(dir)) {
            // Directory order is unspecified, so the same random index may pick another file on
            // another machine.
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                std::ifstream in(entry.path(), std::ios::binary);
                seeds.emplace_back(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
            }
        }
    }
    return seeds;
}

TEST(AgreementTest, BothDecodersAgreeOnMutatedAndRandomPayloads) {
    const auto seeds = Seeds();
    std::mt19937 rng(7);
    // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    int accepted = 0;
    for (int round = 0; round < 60000; ++round) {
        std::vector<uint8_t> payload;
        // 6000 of the 60000 rounds build a payload from scratch, of 0 to 23 bytes; the other 54000
        // damage a seed.
        if (round % 10 == 0) {
            // Random bytes drawn mostly from keys and small values.
            static const uint8_t kBytes[] = {0x08, 0x0a, 0x12, 0x62, 0x6a, 0xb2, 0xba, 0x01, 0x00,
                                             0x80, 0xff, 0xa3, 0xa4, 0x06, 0x0c, 0x10, 0x22, 0x02};
            for (std::size_t i = 0, n = below(24); i < n; ++i) {
                payload.push_back(kBytes[below(sizeof kBytes)]);
            }
        } else {
            payload = seeds[below(seeds.size())];
            // One to three changes. A truncation at 0 empties the payload, and the loop must then
            // stop before below(0).
            for (std::size_t k = 0, n = 1 + below(3); k < n && !payload.empty(); ++k) {
                const std::size_t at = below(payload.size());
                switch (below(4)) {
                    case 0:
                        payload[at] = static_cast<uint8_t>(rng());
                        break;
                    case 1:
                        payload[at] ^= static_cast<uint8_t>(1u << below(8));
                        break;
                    case 2:
                        payload.resize(at);
                        break;
                    default:
                        payload.insert(payload.begin() + at, static_cast<uint8_t>(rng()));
                }
            }
        }
        // The same bytes are tried as a single message and as a list. The first disagreement ends
        // the test and prints the payload in hex, enough to replay it.
        const std::string top = Disagreement<dnsmessage::PBDNSMessage, FullPBDNSMessage>(payload);
        ASSERT_EQ(top, "") << wire::testing::ToHex(payload);
        const std::string list =
            Disagreement<dnsmessage::PBDNSMessageList, FullPBDNSMessageList>(payload);
        ASSERT_EQ(list, "") << wire::testing::ToHex(payload);
        dnsmessage::PBDNSMessage probe;
        accepted += probe.Unmarshal(payload).ok();
    }
    // Both outcomes must have been exercised for the agreement to mean anything.
    EXPECT_GT(accepted, 1000);
    // With the check above, at least 1000 payloads must fall on either side.
    EXPECT_LT(accepted, 59000);
}

TEST(AgreementTest, TopLevelNamesAreTheOnlyDifferenceInTexts) {
    // Tag 0, an end-group tag with no open group, and a five-byte tag whose field number is 2^32 -
    // 1, above protobuf's limit of 2^29 - 1.
    for (const char* hex : {"00", "0c", "fa ff ff ff 7f 00"}) {
        const auto payload = Hex(hex);
        dnsmessage::PBDNSMessage standard;
        FullPBDNSMessage full;
        const std::string s = standard.Unmarshal(payload).text();
        const std::string f = full.Unmarshal(payload).text();
        // Shows that the raw texts do differ, so that the mapping below has something to do.
        EXPECT_NE(s, f);
        EXPECT_EQ(StandardNames(f), s);
    }
}

}  // namespace
}  // namespace tapcat::fulldnsmessage
