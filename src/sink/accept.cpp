// The sink's accepting, and the room it makes at the descriptor limit.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "sink/eviction.hpp"
#include "sink/room.hpp"
#include "sink/sink.hpp"
#include "sink/socket.hpp"

namespace tapcat::sink {

void Sink::acceptPending(Listening& l) {
    constexpr int kMostAtOnce = 256;
    // The lines of the connections accepted go out together, before any of their frames
    // is read, and before any other line.
    struct WriteLines {
        LogBatch& lines;
        ~WriteLines() { lines.write(); }
    } writeLines{acceptedLines_};
    for (int i = 0; i < kMostAtOnce; ++i) {
        Accepted a = acceptOne(l);
        if (a.err == EAGAIN) return;
        if (a.fd >= 0) {
            if (!adopt(l, a)) return;
            continue;
        }
        const int err = a.err;
        // A connection the peer aborted before we took it is not our failure.
        if (err == ECONNABORTED || err == EINTR) continue;
        acceptedLines_.write();
        // No descriptor left: the connections idle longest that hold nothing give theirs,
        // one for each connection that waits, as a busy server's keep-alive ones do.
        if (isDescriptorShortage(err) && makeRoom(l, err)) continue;
        if (isExhaustion(err)) {
            pauseAccepting(syscallText("accept", l.socket, "accept", err));
            return;
        }
        fatalSyscall("accept", l.socket, "accept", err);
    }
}

Accepted Sink::acceptOne(const Listening& l) {
    Accepted a;
    socklen_t peerLen = sizeof a.peer;
    a.fd = accept4(l.socket.fd, reinterpret_cast<sockaddr*>(&a.peer), &peerLen,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (a.fd < 0) a.err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return a;
}

bool Sink::adopt(const Listening& l, const Accepted& a) {
    const int fd = a.fd;
    auto owned = std::make_unique<Conn>(fd, connectionText(l.socket, fd, a.peer));
    Conn& c = *owned;
    if (!stopping_) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = &c;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            // The kernel's limit on watched descriptors: the same kind of exhaustion. This
            // connection cannot be read, so it is refused.
            int err = errno;
            acceptedLines_.write();
            pauseAccepting(syscallText("accept", l.socket, "epoll_ctl", err));
            return false;
        }
    } else {
        c.drainLeft = bytesWaiting(fd);
    }
    backoff_.succeeded();
    Counters::add(counters().accepted, 1);
    Counters::add(counters().open, 1);
    acceptedLines_.addLimited(LineKind::ConnectionFrom, "*** Connection from " + c.shared.peer());
    c.liveAt = live_.size();
    fairness_.add(c, sourceOf(a.peer, l.socket.unixDomain), Clock::now());
    // Whatever it sent before we took it is reported by the registration itself.
    live_.push_back(std::move(owned));
    return true;
}

bool Sink::makeRoom(const Listening& l, int err) {
    if (reserve_.give()) {
        Accepted a = acceptOne(l);
        if (a.fd >= 0) return placeNewcomer(l, a, err);
        reserve_.take();
        // None waits after all, or the system as a whole has none left: as it was.
        if (a.err == EAGAIN || a.err == ECONNABORTED || a.err == EINTR) return true;
        err = a.err;
    }
    const Decision d = fairness_.choose(nullptr, Holding::Nothing, Clock::now(),
                                        [this](Member& m) { return holdingOf(m); });
    if (d.what != Decision::Close) return false;
    closeForRoom(d, l, err);
    reserve_.take();
    return true;
}

bool Sink::placeNewcomer(const Listening& l, const Accepted& a, int err) {
    const Source source = sourceOf(a.peer, l.socket.unixDomain);
    const Holding holds = kernelHolding(a.fd, buffer_.get(), limits_.readSize);
    const Decision d =
        fairness_.choose(&source, holds, Clock::now(), [this](Member& m) { return holdingOf(m); });
    switch (d.what) {
        case Decision::Close:
            closeForRoom(d, l, err);
            break;
        case Decision::Refuse:
            ::close(a.fd);
            Counters::add(counters().accepted, 1);
            Counters::add(counters().closedForRoom, 1);
            noteRoom(RoomEpisode::Refused, l, err);
            reserve_.take();
            return true;
        case Decision::None:
            break;
    }
    const bool adopted = adopt(l, a);
    reserve_.take();
    return adopted;
}

Holding Sink::holdingOf(Member& m) {
    Conn& c = static_cast<Conn&>(m);
    if (c.frames.held() > 0 && !c.frames.onlyPartial()) return Holding::Whole;
    if (c.frames.held() > 0) {
        // What waits in the kernel may complete the frame held.
        return bytesWaiting(c.shared.fd()) >= c.frames.missing() ? Holding::Whole
                                                                 : Holding::Partial;
    }
    return kernelHolding(c.shared.fd(), buffer_.get(), limits_.readSize);
}

void Sink::closeForRoom(const Decision& d, const Listening& l, int err) {
    Conn& c = static_cast<Conn&>(*d.victim);
    if (d.victimHolds == Holding::Partial) {
        const size_t partial = c.frames.held() + bytesWaiting(c.shared.fd());
        // The very last resort: what its sender sent of that frame was acknowledged and
        // cannot come again.
        noteRoom(RoomEpisode::Lost, l, err);
        logLimited(LineKind::ClosedConnection,
                   "*** Closed connection from " + c.shared.peer() +
                       " to make room for a new one: the frame it was sending is lost (" +
                       std::to_string(partial) + " bytes received)");
    } else {
        noteRoom(RoomEpisode::Idle, l, err);
    }
    end(c, End::MadeRoom);
}

void Sink::noteRoom(RoomEpisode::Closed what, const Listening& l, int err) {
    roomEpisode_.note(
        what, [&] { return syscallText("accept", l.socket, "accept", err); }, Clock::now());
}

void Sink::pauseAccepting(const std::string& text) {
    jobs_.resumeAccepting.next = Clock::now() + backoff_.failed(text);
    acceptPaused_ = true;
    for (const Listening& l : listeners_) {
        epoll_event ev{};
        ev.data.u64 = l.tag;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, l.socket.fd, &ev);
    }
}

void Sink::resumeAccepting() {
    acceptPaused_ = false;
    for (const Listening& l : listeners_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = l.tag;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, l.socket.fd, &ev);
    }
}

}  // namespace tapcat::sink
