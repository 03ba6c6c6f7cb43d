// The direct path (FrameRenderer::render) against the tree path (renderFrame) on generated
// frames, in several local time zones, with every option set. equality/direct_equality.hpp makes the
// frames and compares; fuzz/direct_fuzz.cpp runs the same comparison on fuzzer input.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "equality/direct_equality.hpp"

namespace tapcat {
namespace {

using equality::Case;

// Every test here changes the process's zone; the tests after them get the zone they had.
class DirectEquality : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) savedZone_ = tz;
    }
    void TearDown() override {
        if (savedZone_) {
            setenv("TZ", savedZone_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        equality::forgetCachedLocalTime();
    }

    // Compares one case; stops reporting after a few differences, which are enough to go on.
    void expectSame(const Case& c, const char* zone) {
        if (failures_ >= 3) return;
        const std::string diff = comparer_.compare(c, zone);
        if (!diff.empty()) {
            ++failures_;
            ADD_FAILURE() << diff;
        }
    }

    equality::Comparer comparer_;
    int failures_ = 0;

  private:
    std::optional<std::string> savedZone_;
};

// A frame for `payload` at the offset of `c`.
Case reframed(const Case& c, std::span<const uint8_t> payload) {
    return *equality::frameOf(payload, c.offset);
}

// Three thousand byte strings, each made into a case (a quarter raw bytes, the rest messages
// built from them, some mutated), and each case again with one bit flipped and cut short. The
// zone is the outer loop, as in a run of the program; the next test changes it between frames.
TEST_F(DirectEquality, GeneratedFramesAndTheirMutationsRenderAlike) {
    constexpr int kCases = 3000;
    int decodable = 0;
    for (const char* zone : equality::kZones) {
        equality::useZone(zone);
        std::mt19937_64 rng(20261216);  // the same cases in every zone
        for (int i = 0; i < kCases && failures_ < 3; ++i) {
            std::vector<uint8_t> bytes(1 + rng() % 400);
            for (uint8_t& b : bytes) b = uint8_t(rng());
            const std::optional<Case> c = equality::caseOf(bytes);
            if (!c) continue;
            expectSame(*c, zone);
            const std::span<const uint8_t> payload = std::span(c->frame).subspan(2);
            if (payload.empty()) continue;
            std::vector<uint8_t> flipped(payload.begin(), payload.end());
            const size_t at = rng() % flipped.size();
            flipped[at] ^= uint8_t(1u << rng() % 8);
            expectSame(reframed(*c, flipped), zone);
            expectSame(reframed(*c, payload.first(rng() % payload.size())), zone);
            if (std::string(zone) == "UTC" && dnsmessage::PBDNSMessage{}.Unmarshal(payload).ok()) {
                ++decodable;
            }
        }
    }
    if (failures_ > 0) return;  // the loop stopped early
    // Three cases in eight are built and left whole, and those decode; without them the
    // comparison would test little beyond error texts.
    EXPECT_GE(decodable, kCases / 3) << decodable;
}

// Message and query times on every second from two before to two after each clock change, with
// microseconds that stay within the second, reach its end and carry into the next one: first
// zone by zone, in the order a log would bring them, then every time in all zones in turn, which
// is what shows a conversion kept from before the zone changed.
TEST_F(DirectEquality, TimesAroundClockChangesRenderAlike) {
    using M = dnsmessage::PBDNSMessage;
    std::vector<Case> cases;
    for (uint32_t change : equality::kZoneChanges) {
        for (int64_t delta = -2; delta <= 2; ++delta) {
            for (uint32_t usec : {0u, 999999u, 1000000u, 2500000u}) {
                M m{.type = M::DNSResponseType};
                m.timeSec = uint32_t(int64_t(change) + delta);
                m.timeUsec = usec;
                m.response = M::DNSResponse{.queryTimeSec = change, .queryTimeUsec = 500000};
                Result<std::vector<uint8_t>> payload = m.Marshal();
                ASSERT_TRUE(payload.ok()) << payload.error().text;
                cases.push_back(*equality::frameOf(*payload, 0));
            }
        }
    }
    for (const char* zone : equality::kZones) {
        equality::useZone(zone);
        for (const Case& c : cases) expectSame(c, zone);
    }
    for (const Case& c : cases) {
        for (const char* zone : equality::kZones) {
            equality::useZone(zone);
            expectSame(c, zone);
        }
    }
}

}  // namespace
}  // namespace tapcat
