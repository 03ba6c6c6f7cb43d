// Who gives way when no file descriptor is left: the sink's connections counted by the source
// they come from, and the choice of the one to close for a newcomer, or of refusing the newcomer,
// such that no source can push out another's connections by holding many, by writing often, or by
// connecting again and again. Nothing here touches a socket: what a connection holds is asked of
// the caller, which may ask the kernel.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace tapcat::sink {

using EvictionClock = std::chrono::steady_clock;

// The sender a connection is counted against: an IPv4 address (an IPv4-mapped IPv6 address
// counts as that IPv4 address), the /64 prefix of an IPv6 address (the least one host is given),
// or, for every peer of a Unix-domain socket, one source.
struct Source {
    uint8_t family = 0;  // AF_INET, AF_INET6 or AF_UNIX
    uint64_t high = 0;   // IPv6: the prefix's 64 bits; IPv4: 0
    uint64_t low = 0;    // IPv4: the address; otherwise 0
    auto operator<=>(const Source&) const = default;
};
Source sourceOf(const sockaddr_storage& peer, bool unixDomain);

// What a connection holds, as seen when it might be closed: nothing but empty frames; part of a
// frame, acknowledged to its sender and lost if it is closed; or a whole frame not yet queued.
enum class Holding { Nothing, Partial, Whole };

// A connection as the accounting sees it; the sink's connection state derives from it. Its fields
// are the accounting's own.
struct Member {
    enum Kind { kFresh, kUnproven, kQuiet, kPartial, kKinds };
    struct SourceState* source = nullptr;
    Kind kind = kFresh;
    bool proven = false;                   // it has delivered bytes of a non-empty frame
    EvictionClock::time_point since{};     // accepted
    EvictionClock::time_point activeAt{};  // accepted, or last delivered
    Member* prev = nullptr;                // in its source's list of its kind
    Member* next = nullptr;
    Member* olderFresh = nullptr;  // in the list of fresh connections, oldest first
    Member* newerFresh = nullptr;
};

struct MemberList {
    Member* head = nullptr;  // the oldest, or the one idle longest
    Member* tail = nullptr;
    size_t size = 0;
};

struct SourceState {
    Source key;
    MemberList lists[Member::kKinds];
    size_t total = 0;
};

// What to do for a connection that waits for a descriptor.
struct Decision {
    enum What {
        Close,   // close `victim`, then take the newcomer
        Refuse,  // close the newcomer at once: it holds nothing, and its source may take no more
        None,    // nothing may be closed: the newcomer, if taken, waits for a descriptor to free
    } what = None;
    Member* victim = nullptr;
    Holding victimHolds = Holding::Nothing;  // Partial: the frame it was sending is lost
};

class Fairness {
  public:
    // A connection is fresh this long after it was accepted, and quiet only once it has delivered
    // nothing this long: one that has just connected or just sent, and sends again a moment
    // later, is not cut between the two by a newcomer of another source.
    static constexpr std::chrono::milliseconds kLeastIdle{200};
    // The most connections one choice asks about (each may cost a question to the kernel) and
    // the most sources it looks into, so that a choice takes bounded time whatever is open.
    static constexpr size_t kLooked = 64;
    static constexpr size_t kSourcesLooked = 16;

    Fairness() = default;
    Fairness(const Fairness&) = delete;
    Fairness& operator=(const Fairness&) = delete;

    // A connection accepted from `source`: fresh, and unproven until it delivers.
    void add(Member& m, const Source& source, EvictionClock::time_point now);
    void remove(Member& m);
    // It brought bytes of a non-empty frame (empty frames are not activity): it is proven, and
    // the last of its source to be idle.
    void delivered(Member& m, EvictionClock::time_point now);
    // It holds acknowledged part of a frame, in the sink or in the kernel, or no longer does.
    void setPartial(Member& m, bool partial);

    // The choice for a connection that waits: `newcomer` is its source and `newcomerHolds` what
    // it already sent, or null when it is not known yet (it is still in the accept queue);
    // `holding` tells what a member holds now. In this order, the first that may go:
    //  1. unproven connections (that never delivered a non-empty frame), older than kLeastIdle,
    //     of the source holding the most of them, its oldest first; but a newcomer whose own
    //     source holds the most of them may only take the place of its own (oldest first, fresh
    //     ones too), else it is refused, so that churning reconnects push out no one else;
    //  2. a newcomer's source that holds unproven connections of its own gives those, and pushes
    //     out no other source's proven ones;
    //  3. connections that delivered but hold nothing and were quiet kLeastIdle, of the source
    //     holding the most connections (not one smaller than the newcomer's), idle longest first;
    //  4. the very last resort, and only for a newcomer that holds data itself or is not known
    //     yet: a connection holding part of a frame, of the source holding the most of them,
    //     idle longest first; that frame is lost, and the caller says so.
    // A member holding a whole frame is never chosen. With no member to close, a newcomer that
    // holds nothing is refused, any other waits (None). Bounded: at most kLooked members asked.
    Decision choose(const Source* newcomer, Holding newcomerHolds, EvictionClock::time_point now,
                    const std::function<Holding(Member&)>& holding);

    // For tests: the connections of `source` in all, and the unproven ones (fresh included).
    size_t connectionsOf(const Source& source) const;
    size_t unprovenOf(const Source& source) const;
    size_t sources() const { return sources_.size(); }

  private:
    using Ranking = std::set<std::pair<size_t, SourceState*>, std::greater<>>;
    enum Rank { kByUnproven, kByTotal, kByPartial, kRanks };

    size_t rankValue(const SourceState& s, Rank r) const;
    void unrank(SourceState& s);
    void rerank(SourceState& s);
    void link(Member& m, Member::Kind kind);
    void unlink(Member& m);
    void moveTo(Member& m, Member::Kind kind);
    void age(EvictionClock::time_point now);

    struct Looking;
    Member* firstIn(Looking& look, SourceState& s, Member::Kind kind, bool idleOnly,
                    bool partialToo) const;

    std::map<Source, SourceState> sources_;
    Ranking ranking_[kRanks];
    Member* oldestFresh_ = nullptr;
    Member* newestFresh_ = nullptr;
};

}  // namespace tapcat::sink
