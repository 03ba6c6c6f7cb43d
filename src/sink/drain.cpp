// The sink's stop: what a signal changes, the drain of what was delivered before it, and what a
// hurried stop leaves unread.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "io/log.hpp"
#include "io/notify.hpp"
#include "io/signals.hpp"
#include "sink/assembly.hpp"
#include "sink/queue.hpp"
#include "sink/readstep.hpp"
#include "sink/sink.hpp"
#include "sink/socket.hpp"

namespace tapcat::sink {

void Sink::onSignal() {
    // A sink has nothing to reload: a hang-up changes nothing but this line.
    if (signals::hangupToSay()) {
        logLine("*** SIGHUP: nothing to reload; tapcat goes on (SIGTERM stops it)");
    }
    if (signals::stopSignal() == 0) return;
    if (signals::hurried()) {
        // A second signal: nothing more is read; the writer ends after the
        // write in progress, and says what was received and not written.
        queue_.close(keptInAHurry());
        finished_ = true;
        return;
    }
    if (!stopping_) beginStop();
}

FrameQueue::Unqueued Sink::keptInAHurry() {
    FrameQueue::Unqueued kept{batch_.size(), 0};
    for (auto& c : live_) {
        // The rest of a connection closed for a bad frame would have been dropped anyway.
        if (c->shared.closed()) continue;
        assemble(*c, [&](FrameAssembly& f) {
            f.cutHeld(size_t(-1), [&](std::span<const uint8_t>) { ++kept.frames; });
        });
        kept.bytes += c->frames.held();
        kept.bytes += stopping_ ? c->drainLeft : bytesWaiting(c->shared.fd());
    }
    return kept;
}

void Sink::beginStop() {
    notify::send("STOPPING=1");
    stopping_ = true;
    for (Listening& l : listeners_) {
        l.backlogLeft = connectionsWaiting(l.socket);
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, l.socket.fd, nullptr);
    }
    for (auto& c : live_) {
        // What comes from now on is not read: no need to hear of it.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, c->shared.fd(), nullptr);
        c->drainLeft = bytesWaiting(c->shared.fd());
    }
    for (Conn* c : ready_) c->ready = false;
    ready_.clear();
}

void Sink::drain() {
    askRoom();
    while (room_ > 0) {
        if (roomLeft() == 0) {
            pushBatch();
            continue;
        }
        if (acceptWaiting()) continue;
        if (live_.empty()) break;
        Conn& c = *live_.back();
        if (drainStep(c)) end(c, End::Drained);
    }
    pushBatch();
    acceptedLines_.write();
    bool backlogsDone = true;
    for (Listening& l : listeners_) {
        if (l.backlogLeft > 0) {
            backlogsDone = false;
        } else if (l.socket.fd >= 0) {
            ::close(l.socket.fd);
            l.socket.fd = -1;
        }
    }
    if (live_.empty() && backlogsDone) {
        queue_.close();
        finished_ = true;
    }
}

bool Sink::acceptWaiting() {
    for (Listening& l : listeners_) {
        if (l.backlogLeft > 0) return acceptWaiting(l);
    }
    return false;
}

bool Sink::acceptWaiting(Listening& l) {
    if (!descriptorFreed_) return false;
    Accepted a = acceptOne(l);
    // A count the kernel did not tell ends here too.
    if (a.err == EAGAIN) {
        l.backlogLeft = 0;
        return true;
    }
    if (a.fd >= 0) {
        --l.backlogLeft;
        adopt(l, a);
        return true;
    }
    const int err = a.err;
    if (err == ECONNABORTED || err == EINTR) {
        --l.backlogLeft;
        return true;
    }
    if (isExhaustion(err) && !live_.empty()) {
        // Each connection drained gives back its descriptor; until then, no more tries.
        descriptorFreed_ = false;
        return false;
    }
    logLine(
        syscallText("accept", l.socket, "accept", err) + "; " +
        (l.backlogLeft == kUnknownWaiting ? std::string("the") : std::to_string(l.backlogLeft)) +
        " waiting connections are not read");
    l.backlogLeft = 0;
    return true;
}

bool Sink::drainStep(Conn& c) {
    if (c.shared.closed()) return true;
    if (!c.frames.onlyPartial()) {
        assemble(c, [&](FrameAssembly& f) { f.cutHeld(roomLeft(), emitter(c)); });
        return false;
    }
    if (c.drainLeft == 0) return true;
    // Nothing left after all, the end or a failure: done with it either way.
    const ReadResult r = readStep(c, std::min<uint64_t>(limits_.readSize, c.drainLeft));
    c.drainLeft -= r.bytes;
    return r.bytes == 0;
}

}  // namespace tapcat::sink
