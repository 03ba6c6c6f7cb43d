#include "sink/eviction.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

namespace tapcat::sink {

namespace {

uint64_t bigEndian64(const uint8_t* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes[i];
    return v;
}

}  // namespace

Source sourceOf(const sockaddr_storage& peer, bool unixDomain) {
    Source s;
    if (unixDomain || peer.ss_family == AF_UNIX) {
        s.family = AF_UNIX;
        return s;
    }
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        s.family = AF_INET;
        s.low = ntohl(in.sin_addr.s_addr);
        return s;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const uint8_t* a = in6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        s.family = AF_INET;
        s.low = uint64_t(a[12]) << 24 | uint64_t(a[13]) << 16 | uint64_t(a[14]) << 8 | a[15];
        return s;
    }
    s.family = AF_INET6;
    s.high = bigEndian64(a);
    return s;
}

size_t Fairness::rankValue(const SourceState& s, Rank r) const {
    switch (r) {
        case kByUnproven:
            return s.lists[Member::kUnproven].size;
        case kByTotal:
            return s.total;
        case kByPartial:
            return s.lists[Member::kPartial].size;
        case kRanks:
            break;
    }
    return 0;
}

void Fairness::unrank(SourceState& s) {
    for (int r = 0; r < kRanks; ++r) ranking_[r].erase({rankValue(s, Rank(r)), &s});
}

// A source is ranked only where it has some: the rankings hold no source with none.
void Fairness::rerank(SourceState& s) {
    for (int r = 0; r < kRanks; ++r) {
        const size_t v = rankValue(s, Rank(r));
        if (v > 0) ranking_[r].insert({v, &s});
    }
}

void Fairness::link(Member& m, Member::Kind kind) {
    MemberList& list = m.source->lists[kind];
    m.kind = kind;
    m.prev = list.tail;
    m.next = nullptr;
    (list.tail ? list.tail->next : list.head) = &m;
    list.tail = &m;
    ++list.size;
    if (kind == Member::kFresh) {
        m.olderFresh = newestFresh_;
        m.newerFresh = nullptr;
        (newestFresh_ ? newestFresh_->newerFresh : oldestFresh_) = &m;
        newestFresh_ = &m;
    }
}

void Fairness::unlink(Member& m) {
    MemberList& list = m.source->lists[m.kind];
    (m.prev ? m.prev->next : list.head) = m.next;
    (m.next ? m.next->prev : list.tail) = m.prev;
    m.prev = m.next = nullptr;
    --list.size;
    if (m.kind == Member::kFresh) {
        (m.olderFresh ? m.olderFresh->newerFresh : oldestFresh_) = m.newerFresh;
        (m.newerFresh ? m.newerFresh->olderFresh : newestFresh_) = m.olderFresh;
        m.olderFresh = m.newerFresh = nullptr;
    }
}

void Fairness::moveTo(Member& m, Member::Kind kind) {
    SourceState& s = *m.source;
    unrank(s);
    unlink(m);
    link(m, kind);
    rerank(s);
}

void Fairness::add(Member& m, const Source& source, EvictionClock::time_point now) {
    SourceState& s = sources_.try_emplace(source).first->second;
    s.key = source;
    unrank(s);
    m.source = &s;
    m.proven = false;
    m.since = m.activeAt = now;
    link(m, Member::kFresh);
    ++s.total;
    rerank(s);
}

void Fairness::remove(Member& m) {
    SourceState& s = *m.source;
    unrank(s);
    unlink(m);
    m.source = nullptr;
    if (--s.total == 0) {
        const Source key = s.key;
        sources_.erase(key);
        return;
    }
    rerank(s);
}

void Fairness::delivered(Member& m, EvictionClock::time_point now) {
    m.proven = true;
    m.activeAt = now;
    moveTo(m, m.kind == Member::kPartial ? Member::kPartial : Member::kQuiet);
}

void Fairness::setPartial(Member& m, bool partial) {
    if (partial == (m.kind == Member::kPartial)) return;
    if (partial) return moveTo(m, Member::kPartial);
    moveTo(m, m.proven ? Member::kQuiet : Member::kUnproven);
}

// Fresh connections that have been open kLeastIdle without delivering become unproven ones: the
// oldest fresh one is the first to, so each is moved once.
void Fairness::age(EvictionClock::time_point now) {
    while (oldestFresh_ && now - oldestFresh_->since >= kLeastIdle) {
        moveTo(*oldestFresh_, Member::kUnproven);
    }
}

struct Fairness::Looking {
    EvictionClock::time_point now;
    const std::function<Holding(Member&)>& holding;
    size_t asked = 0;
    Holding found = Holding::Nothing;
};

// The first member of `s`'s list of `kind` that may be closed, asking at most what is left of
// the look's bound. `idleOnly`: the list is in the order of activity, and one active within
// kLeastIdle ends the search there.
Member* Fairness::firstIn(Looking& look, SourceState& s, Member::Kind kind, bool idleOnly,
                          bool partialToo) const {
    for (Member* m = s.lists[kind].head; m && look.asked < kLooked; m = m->next) {
        if (idleOnly && look.now - m->activeAt < kLeastIdle) return nullptr;
        ++look.asked;
        const Holding h = look.holding(*m);
        if (h == Holding::Nothing || (partialToo && h == Holding::Partial)) {
            look.found = h;
            return m;
        }
    }
    return nullptr;
}

Decision Fairness::choose(const Source* newcomer, Holding newcomerHolds,
                          EvictionClock::time_point now,
                          const std::function<Holding(Member&)>& holding) {
    age(now);
    Looking look{now, holding};
    auto close = [&look](Member* m) { return Decision{Decision::Close, m, look.found}; };
    const Decision otherwise{newcomer && newcomerHolds == Holding::Nothing ? Decision::Refuse
                                                                           : Decision::None};
    SourceState* own = nullptr;
    if (newcomer) {
        auto it = sources_.find(*newcomer);
        if (it != sources_.end()) own = &it->second;
    }
    // A source recycles its own unproven connections, the oldest first, fresh ones last.
    auto recycleOwn = [&]() -> Decision {
        for (Member::Kind kind : {Member::kUnproven, Member::kFresh}) {
            if (Member* m = firstIn(look, *own, kind, false, false)) return close(m);
        }
        return otherwise;
    };

    // 1. Unproven connections.
    const size_t ownUnproven = own ? own->lists[Member::kUnproven].size : 0;
    size_t mostOfOthers = 0;
    for (const auto& [count, s] : ranking_[kByUnproven]) {
        if (s != own) {
            mostOfOthers = count;
            break;
        }
    }
    if (ownUnproven > 0 && ownUnproven >= mostOfOthers) return recycleOwn();
    size_t sourcesLooked = 0;
    for (const auto& [count, s] : ranking_[kByUnproven]) {
        if (count <= ownUnproven || ++sourcesLooked > kSourcesLooked) break;
        if (Member* m = firstIn(look, *s, Member::kUnproven, false, false)) return close(m);
    }

    // 2. A source with unproven connections of its own gives those.
    if (own && own->lists[Member::kUnproven].size + own->lists[Member::kFresh].size > 0) {
        return recycleOwn();
    }

    // 3. Quiet connections that delivered, of the source holding the most connections; no
    // newcomer takes the place of one of a source no larger than its own, but its own.
    sourcesLooked = 0;
    for (const auto& [count, s] : ranking_[kByTotal]) {
        if ((own && count <= own->total) || ++sourcesLooked > kSourcesLooked) break;
        if (Member* m = firstIn(look, *s, Member::kQuiet, true, false)) return close(m);
    }
    if (own) {
        if (Member* m = firstIn(look, *own, Member::kQuiet, true, false)) return close(m);
    }

    // 4. The last resort, where a frame is lost: never for a newcomer that holds nothing yet,
    // which loses nothing when it is refused.
    if (newcomer && newcomerHolds == Holding::Nothing) return otherwise;
    sourcesLooked = 0;
    for (const auto& [count, s] : ranking_[kByPartial]) {
        if (++sourcesLooked > kSourcesLooked) break;
        if (Member* m = firstIn(look, *s, Member::kPartial, false, true)) return close(m);
    }
    return otherwise;
}

size_t Fairness::connectionsOf(const Source& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.total;
}

size_t Fairness::unprovenOf(const Source& source) const {
    auto it = sources_.find(source);
    if (it == sources_.end()) return 0;
    return it->second.lists[Member::kUnproven].size + it->second.lists[Member::kFresh].size;
}

}  // namespace tapcat::sink
