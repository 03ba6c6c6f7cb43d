// Who gives way at the descriptor limit, apart from sockets: situations of connections from a
// few sources, what each holds, and what must be spared or may be closed.
#include "sink/eviction.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tapcat::sink {
namespace {

using namespace std::chrono_literals;
using Clock = EvictionClock;

// The number stands in for a whole address in host byte order, the form sourceOf leaves in `low`,
// so small integers serve as names of sources: v4(1) and v4(2) never compare equal.
Source v4(uint32_t address) {
    return {AF_INET, 0, address};
}

// A connection of a situation: its source, how long ago it was accepted and last delivered
// (nothing when it never did), whether it holds part of a frame as the sink counts it, and what
// it holds when asked.
struct Conn {
    int source;
    std::chrono::milliseconds age;
    std::optional<std::chrono::milliseconds> deliveredAgo;
    // Only the `holding` callback reports this; the accounting does not see it before choose asks.
    Holding holds = Holding::Nothing;
    // Puts the connection on its source's partial list through setPartial. It may disagree with
    // `holds`: a connection listed as partial that answers Whole when asked is passed over, and
    // the decision is then None for a newcomer holding data.
    bool partial = false;
};

struct Situation {
    const char* name;
    std::vector<Conn> conns;
    // When empty, choose gets a null newcomer, so no source counts as its own and the last resort
    // stays open to it.
    std::optional<int> newcomer;  // its source, when it is known
    // Decides what happens when nothing may be closed, and whether partial frames may be lost.
    // With one partial connection and one active one, a newcomer holding Whole closes the partial
    // one, while the same newcomer holding Nothing is refused.
    Holding newcomerHolds;
    Decision::What what;
    // Stays -1 for Refuse and None, where the decision's victim is null.
    int victim = -1;  // the index of the one closed
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const Situation& s, std::ostream* os) {
    *os << s.name;
}

// Far beyond the 200 ms of kLeastIdle, so the ageing at the start of choose turns a connection of
// this age that never delivered into an unproven one.
constexpr auto kOld = 10s;
// Below kLeastIdle, so the connection stays on the fresh list, which only its own source's
// newcomers can draw on. Two of these from source 2 are spared for a newcomer of source 3, and a
// quiet one of source 1 goes.
constexpr auto kFresh = 10ms;
constexpr auto kQuiet = 1s;    // delivered long enough ago to be idle
// Below kLeastIdle, which ends the search of a quiet list at once. Source 1 with two such
// connections is the largest but yields none, so the choice falls to source 4's quiet one.
constexpr auto kActive = 5ms;  // delivered a moment ago
constexpr auto N = Holding::Nothing, P = Holding::Partial, W = Holding::Whole;

class Choice : public ::testing::TestWithParam<Situation> {};

TEST_P(Choice, SparesWhatMustBeSparedAndTakesFromTheLargest) {
    const Situation& s = GetParam();
    Fairness fair;
    // The accounting reads no clock itself and gets each moment as an argument, so a situation is
    // built by subtracting ages from this one value, without sleeping.
    const Clock::time_point now = Clock::now() + 1h;
    // As in the sink, they are accepted, and deliver, in the order of time.
    std::vector<std::unique_ptr<Member>> members;
    // Fairness links members by raw pointer, so each needs an address that stays put. The index
    // here is also the index in `conns`, which is how a victim is named.
    for (size_t i = 0; i < s.conns.size(); ++i) members.push_back(std::make_unique<Member>());
    std::vector<size_t> order(s.conns.size());
    std::iota(order.begin(), order.end(), 0);
    // Greatest age first, because add appends to the lists and ageing stops at the first fresh
    // connection that is too young. In ItsOldestFirst the ages 2s, 10s, 10s are added as 1, 2, 0,
    // so source 2's list starts with 1, the expected victim.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return s.conns[a].age > s.conns[b].age; });
    for (size_t i : order)
        fair.add(*members[i], v4(uint32_t(s.conns[i].source)), now - s.conns[i].age);
    // Those that never delivered get -1ms, which sorts them behind every real delivery, the latest
    // being 5ms ago.
    auto ago = [&](size_t i) { return s.conns[i].deliveredAgo.value_or(-1ms); };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ago(a) > ago(b); });
    // Deliveries are replayed longest ago first, since each one moves its member to the tail of
    // the quiet list and the search relies on that order. For source 1 with deliveries 1s and 5s
    // ago, the second goes in first and is the one closed.
    for (size_t i : order) {
        if (s.conns[i].deliveredAgo) fair.delivered(*members[i], now - *s.conns[i].deliveredAgo);
        if (s.conns[i].partial) fair.setPartial(*members[i], true);
    }
    auto holding = [&](Member& m) {
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i].get() == &m) return s.conns[i].holds;
        }
        // ADD_FAILURE records the error but lets the lambda go on; Whole is then the answer that
        // keeps choose from picking the unknown member.
        ADD_FAILURE() << "asked about a connection that is not there";
        return Holding::Whole;
    };
    // The 0 is a mere filler: when the source is unknown, the next line passes null instead of
    // this object.
    const Source newcomer = v4(uint32_t(s.newcomer.value_or(0)));
    const Decision d = fair.choose(s.newcomer ? &newcomer : nullptr, s.newcomerHolds, now, holding);
    EXPECT_EQ(d.what, s.what);
    // A null victim matches no member and leaves -1, so one comparison covers both the right
    // victim and the absence of one.
    int victim = -1;
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].get() == d.victim) victim = int(i);
    }
    EXPECT_EQ(victim, s.victim);
}

// Source 1 is honest: its connections deliver. Sources 2 and 3 are strangers: theirs never do.
INSTANTIATE_TEST_SUITE_P(
    Fairness, Choice,
    ::testing::Values(Situation{"AStrangerOfTheLargestSourceGoesNotAQuietHonestOne",
                                {{1, kOld, kQuiet},
                                 {1, kOld, kQuiet},
                                 {1, kOld, kQuiet},
                                 {2, kOld, {}},
                                 {2, kOld, {}},
                                 {3, kOld, {}}},
                                1,
                                N,
                                Decision::Close,
                                3},
                      Situation{"ItsOldestFirst",
                                {{2, 2s, {}}, {2, kOld, {}}, {3, kOld, {}}},
                                1,
                                N,
                                Decision::Close,
                                1},
                      Situation{"ANewcomerOfTheSourceHoldingTheMostRecyclesItsOwn",
                                {{2, kOld, {}}, {3, kOld, {}}, {3, 1s, {}}, {1, kOld, kQuiet}},
                                3,
                                N,
                                Decision::Close,
                                1},
                      Situation{"ItsOwnFreshOnesToo",
                                {{2, kOld, {}}, {3, kOld, {}}, {3, kFresh, {}}, {1, kOld, kQuiet}},
                                3,
                                N,
                                Decision::Close,
                                1},
                      Situation{"OrItIsRefusedWhenItsOwnHoldFrames",
                                {{2, kOld, {}}, {3, kOld, {}, W}, {1, kOld, kQuiet}},
                                3,
                                N,
                                Decision::Refuse},
                      Situation{"AFreshConnectionOfAnotherSourceIsNotCutBeforeItSends",
                                {{2, kFresh, {}}, {2, kFresh, {}}, {1, kOld, kQuiet}},
                                3,
                                N,
                                Decision::Close,
                                2},
                      Situation{"OneHoldingAWholeFrameIsNeverClosed",
                                {{2, kOld, {}, W}, {2, kOld, {}}, {1, kOld, kQuiet, W}},
                                1,
                                N,
                                Decision::Close,
                                1},
                      Situation{"NorWhenNothingElseIsThere",
                                {{2, kOld, {}, W}, {1, kOld, kQuiet, W}},
                                1,
                                W,
                                Decision::None},
                      Situation{"ASourceWithUnprovenOnesOfItsOwnPushesOutNoProvenOne",
                                {{1, kOld, kQuiet}, {1, kOld, kQuiet}, {2, kFresh, {}}},
                                2,
                                N,
                                Decision::Close,
                                2},
                      Situation{"QuietProvenOnesOfTheLargestSourceIdleLongestFirst",
                                {{1, kOld, kQuiet}, {1, kOld, 5s}, {4, kOld, kQuiet}},
                                5,
                                N,
                                Decision::Close,
                                1},
                      Situation{"NotOneActiveAMomentAgo",
                                {{1, kOld, kActive}, {1, kOld, kActive}, {4, kOld, kQuiet}},
                                5,
                                N,
                                Decision::Close,
                                2},
                      Situation{"NotOfASourceNoLargerThanTheNewcomers",
                                {{1, kOld, kQuiet}, {4, kOld, kQuiet}, {4, kOld, kActive}},
                                4,
                                N,
                                Decision::Close,
                                1},
                      Situation{"PartialDataIsTheLastResort",
                                {{2, kOld, {}, P, true}, {1, kOld, kQuiet}, {3, kOld, {}}},
                                1,
                                W,
                                Decision::Close,
                                2},
                      Situation{"TakenOnlyForANewcomerThatHoldsDataItself",
                                {{2, kOld, {}, P, true}, {1, kOld, kActive}},
                                1,
                                W,
                                Decision::Close,
                                0},
                      Situation{"ANewcomerThatHoldsNothingIsRefusedInstead",
                                {{2, kOld, {}, P, true}, {1, kOld, kActive}},
                                1,
                                N,
                                Decision::Refuse},
                      Situation{"OneTheSinkCountsAsPartialThatHoldsAWholeFrameNow",
                                {{2, kOld, {}, W, true}, {1, kOld, kActive}},
                                1,
                                W,
                                Decision::None},
                      Situation{"WithTheNewcomerUnknownTheLargestUnprovenSourceGives",
                                {{1, kOld, kQuiet}, {2, kOld, {}}, {3, kOld, {}}, {3, kOld, {}}},
                                std::nullopt,
                                N,
                                Decision::Close,
                                2}),
    [](const ::testing::TestParamInfo<Situation>& info) { return info.param.name; });

// However many connections hold frames, a choice asks about a bounded number of them.
TEST(Fairness, AChoiceAsksABoundedNumberOfConnections) {
    Fairness fair;
    const Clock::time_point now = Clock::now() + 1h;
    // Sized once and never grown, so the pointers that Fairness keeps into the vector stay valid.
    std::vector<Member> members(20000);
    for (size_t i = 0; i < members.size(); ++i) {
        // Fifty sources of 400 connections each, more than the 16 that one step looks into.
        fair.add(members[i], v4(uint32_t(i % 50)), now - kOld);
        if (i % 3 == 0) fair.delivered(members[i], now - kQuiet);
        // The remaining third neither delivers nor turns partial, and ages into unproven ones
        // inside choose. As 3 and 50 share no factor, each source gets 133 or 134 of each kind, so
        // a single list is already longer than the 64 questions allowed.
        if (i % 3 == 1) fair.setPartial(members[i], true);
    }
    size_t asked = 0;
    // Source 1000 has no connection here, so no step can fall back on the newcomer's own.
    const Source newcomer = v4(1000);
    // Answering Whole each time rules out every candidate and drives the search to its limit; the
    // newcomer holds Whole too, so that the partial step is not skipped and the outcome is None
    // rather than Refuse.
    const Decision d = fair.choose(&newcomer, W, now, [&](Member&) {
        ++asked;
        return W;
    });
    EXPECT_EQ(d.what, Decision::None);
    EXPECT_LE(asked, Fairness::kLooked);
    // Removing a source's last connection erases the source itself, so an empty map shows that the
    // totals came back to zero.
    for (Member& m : members) fair.remove(m);
    EXPECT_EQ(fair.sources(), 0u);
}

// Connections come and go: the counts follow, fresh ones age into unproven ones, and a delivery
// makes one proven.
TEST(Fairness, CountsFollowConnectionsAndDeliveries) {
    Fairness fair;
    const Clock::time_point now = Clock::now();
    Member a, b, c;
    fair.add(a, v4(1), now);
    fair.add(b, v4(1), now);
    fair.add(c, v4(2), now);
    EXPECT_EQ(fair.connectionsOf(v4(1)), 2u);
    // Both are still fresh, and unprovenOf counts fresh ones together with unproven ones.
    EXPECT_EQ(fair.unprovenOf(v4(1)), 2u);
    fair.delivered(a, now);
    EXPECT_EQ(fair.unprovenOf(v4(1)), 1u);
    // Leaving the partial list, a member returns to quiet or to unproven according to its `proven`
    // flag, which the delivery above has set.
    fair.setPartial(a, true);
    fair.setPartial(a, false);
    EXPECT_EQ(fair.unprovenOf(v4(1)), 1u) << "a proven one stays proven";
    fair.remove(b);
    fair.remove(a);
    EXPECT_EQ(fair.connectionsOf(v4(1)), 0u);
    EXPECT_EQ(fair.sources(), 1u);
    // Source 2's only connection is old enough now: a newcomer of source 1 takes its place.
    const Source one = v4(1);
    // Exactly kLeastIdle after c was accepted, which is enough since ageing compares with >=. A
    // moment earlier c would still be fresh, and this newcomer would be refused.
    const Decision d = fair.choose(&one, N, now + Fairness::kLeastIdle, [](Member&) { return N; });
    EXPECT_EQ(d.what, Decision::Close);
    EXPECT_EQ(d.victim, &c);
    fair.remove(c);
}

// Builds what accept would report for a peer: inet_pton stores the address in network byte order,
// which sourceOf converts. A family other than AF_INET is read as IPv6.
sockaddr_storage address(int family, const char* text) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
    return ss;
}

TEST(Fairness, ASourceIsAnIPv4AddressAnIPv6Slash64OrEveryUnixDomainPeer) {
    auto of = [](int family, const char* text) { return sourceOf(address(family, text), false); };
    // The last four bytes of the mapped form, 192, 0, 2 and 7, are put together to 0xC0000207, the
    // same value ntohl gives for the plain IPv4 address.
    EXPECT_EQ(of(AF_INET6, "::ffff:192.0.2.7"), of(AF_INET, "192.0.2.7"));
    EXPECT_NE(of(AF_INET, "192.0.2.7"), of(AF_INET, "192.0.2.8"));
    // These differ only after the fourth group, in the lower 64 bits, which sourceOf leaves out.
    EXPECT_EQ(of(AF_INET6, "2001:db8:1:2::7"), of(AF_INET6, "2001:db8:1:2:ffff::1"));
    EXPECT_NE(of(AF_INET6, "2001:db8:1:2::7"), of(AF_INET6, "2001:db8:1:3::7"));
    // The same 32 bits without the ffff marker are no mapped address, so this stays an IPv6
    // source, with an all-zero prefix.
    EXPECT_NE(of(AF_INET6, "::c000:207"), of(AF_INET, "192.0.2.7"));
    sockaddr_storage un{};
    un.ss_family = AF_UNIX;
    // The flag decides before the family is looked at, so a zeroed address counts as the same
    // source as one marked AF_UNIX.
    EXPECT_EQ(sourceOf(un, true), sourceOf(sockaddr_storage{}, true));
}

}  // namespace
}  // namespace tapcat::sink
