#include "sink/listener.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/notify.hpp"
#include "io/signals.hpp"
#include "sink/assembly.hpp"
#include "sink/jobs.hpp"
#include "sink/listenaddr.hpp"
#include "sink/queue.hpp"
#include "sink/sink.hpp"
#include "sink/socket.hpp"

namespace tapcat {

namespace sink {

using std::chrono::milliseconds;

bool isExhaustion(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ENOSPC;
}

bool isDescriptorShortage(int err) {
    return err == EMFILE || err == ENFILE;
}

milliseconds Backoff::failed(const std::string& text) {
    if (!logged_) logLine(text);
    logged_ = true;
    delay_ = delay_ == milliseconds(0) ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
    return delay_;
}

void Backoff::succeeded() {
    logged_ = false;
    delay_ = milliseconds(0);
}

Sink::Sink(std::vector<Listener> listeners, FrameQueue& queue, const SinkLimits& limits)
    : queue_(queue),
      limits_(limits),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(limits.readSize)) {
    for (Listener& l : listeners) {
        listeners_.push_back({std::move(l), kListenTag | listeners_.size()});
    }
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) fatalSyscall("listen", first(), "epoll_create1", errno);
    // The stop signals' descriptor serves for the queue's wake-up too: one descriptor less
    // for a sink that may run close to its limit.
    wakeFd_ = signals::fd() >= 0 ? signals::fd() : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) fatalSyscall("listen", first(), "eventfd", errno);
    queue_.wakeOnRoom(wakeFd_);
    for (const Listening& l : listeners_) watch(l.socket.fd, EPOLLIN, l.tag);
    watch(wakeFd_, EPOLLIN, kWakeTag);
    reserve_.take();
    const milliseconds scan = std::min(milliseconds(1000), limits_.partialFrameDeadline / 4);
    jobs_.status = {[] { return notify::enabled(); }, kStatusEvery, [this] { sendStatus(); }};
    jobs_.resumeAccepting = {[this] { return acceptPaused_ && !stopping_; }, milliseconds(0),
                             [this] { resumeAccepting(); }};
    jobs_.closeStalled = {[this] { return carryBytes_ > 0 && !stopping_; }, scan,
                          [this] { closeStalled(); }};
    jobs_.retire = {[this] { return !ended_.empty(); }, milliseconds(100), [this] { retire(); }};
    jobs_.trim = {[this] { return freedSinceTrim_ > 0; }, std::chrono::seconds(5),
                  [this] { trim(); }};
    jobs_.settleLines = {[] { return true; }, milliseconds(1000), [this] { settleLines(); }};
}

void Sink::run() {
    constexpr int kEvents = 256;
    epoll_event events[kEvents];
    while (!finished_) {
        int n = epoll_wait(epollFd_, events, kEvents, timeoutMs());
        if (n < 0 && errno != EINTR) {
            fatalSyscall("accept", first(), "epoll_wait", errno);
        }
        for (int i = 0; i < n; ++i) dispatch(events[i]);
        if (finished_) break;
        serve();
        tick();
    }
    settleLines(true);
}

void Sink::watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        fatalSyscall("listen", first(), "epoll_ctl", errno);
    }
}

void Sink::dispatch(const epoll_event& ev) {
    if (ev.data.u64 & kListenTag) {
        if (!stopping_) acceptPending(listeners_[ev.data.u64 & ~kListenTag]);
        return;
    }
    switch (ev.data.u64) {
        case kWakeTag: {
            uint64_t counter;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &counter, sizeof counter);
            if (signals::takeCountersRequest()) {
                logLine("*** Counters: " + countersText(queue_.size()));
            }
            onSignal();
            room_ = queue_.room(true);
            return;
        }
        default: {
            if (stopping_) return;
            Conn& c = *static_cast<Conn*>(ev.data.ptr);
            // Closed earlier in this round, to make room for a newcomer: what the kernel said
            // of it before is of no more use, and it must not end twice.
            if (c.ended) return;
            // The peer's end (or a failure) comes with the data before it or after it; either
            // way no further edge will announce it, so reading goes on until it is seen.
            if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peerDone = true;
            markReady(c);
        }
    }
}

// -- the push side ---------------------------------------------------------------------------

void Sink::serve() {
    if (stopping_) {
        drain();
        return;
    }
    askRoom();
    for (size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
        if (batch_.size() == room_) {
            pushBatch();
            if (room_ == 0) break;
        }
        Conn& c = *ready_.front();
        ready_.pop_front();
        c.ready = false;
        step(c);
    }
    pushBatch();
}

void Sink::askRoom() {
    if (room_ == 0) room_ = queue_.room(true);
}

void Sink::pushBatch() {
    if (batch_.empty()) return askRoom();
    pushed_ += batch_.size();
    room_ = queue_.pushBatch(batch_);
}

void Sink::emit(Conn& c, std::span<const uint8_t> frame) {
    batch_.add(frame, &c.shared);
    // A full batch takes no further frame: the room ends where the batch does, so that the
    // round hands it over and asks for room again. Frames a read already completed still
    // come, each moving the end along.
    if (batch_.full()) room_ = batch_.size();
    ++c.framesOut;
    bytesSeen_ += frame.size();
    // A moving measure: what came lately counts most.
    if (++framesSeen_ == kFramesMeasured) {
        framesSeen_ /= 2;
        bytesSeen_ /= 2;
    }
}

// -- the end of a connection -----------------------------------------------------------------

void Sink::end(Conn& c, End why) {
    Counters& k = counters();
    Counters::add(k.open, uint64_t(-1));
    if (why == End::PeerDone) Counters::add(k.closedBySender, 1);
    switch (why) {
        case End::Stalled: {
            const auto secs =
                std::chrono::duration_cast<std::chrono::seconds>(limits_.partialFrameDeadline)
                    .count();
            logLimited(LineKind::ClosedConnection, "*** Closed connection from " + c.shared.peer() +
                                                       ": incomplete frame for " +
                                                       std::to_string(secs) + " seconds");
            Counters::add(k.closedStalled, 1);
            break;
        }
        case End::MadeRoom:
            Counters::add(k.closedForRoom, 1);
            break;
        case End::BadFrame:  // counted and said by the writer, which found it
        case End::PeerDone:
        case End::Drained:
            break;
    }
    assemble(c, [](FrameAssembly& f) { f.clear(); });
    c.shared.release();
    fairness_.remove(c);
    c.ended = true;
    if (c.ready) {
        ready_.erase(std::find(ready_.begin(), ready_.end(), &c));
        c.ready = false;
    }
    c.doneAfter = pushed_ + batch_.size();
    freedSinceTrim_ += sizeof(Conn);
    descriptorFreed_ = true;
    if (!stopping_) reserve_.take();
    const size_t at = c.liveAt;
    std::unique_ptr<Conn> owned = std::move(live_[at]);
    if (at + 1 != live_.size()) {
        live_[at] = std::move(live_.back());
        live_[at]->liveAt = at;
    }
    live_.pop_back();
    ended_.push_back(std::move(owned));
}

// -- the periodic jobs -----------------------------------------------------------------------

int Sink::timeoutMs() {
    if (!ready_.empty() && room_ > 0) return 0;
    if (stopping_ && room_ > 0) return 0;
    return jobWaitMs(jobs_.all(), Clock::now());
}

void Sink::tick() {
    runDueJobs(jobs_.all(), Clock::now());
}

void Sink::sendStatus() {
    notify::send("STATUS=" + countersText(queue_.size()));
}

void Sink::closeStalled() {
    const Clock::time_point now = Clock::now();
    std::vector<Conn*> stalled;
    for (auto& c : live_) {
        if (c->frames.held() == 0 || c->ready || !c->frames.onlyPartial()) continue;
        if (now - c->byteAt >= limits_.partialFrameDeadline) stalled.push_back(c.get());
    }
    // Not marked closed: their whole frames already queued are still converted.
    for (Conn* c : stalled) end(*c, End::Stalled);
}

void Sink::retire() {
    const uint64_t finished = queue_.finished();
    std::erase_if(ended_, [&](const std::unique_ptr<Conn>& c) { return c->doneAfter <= finished; });
}

void Sink::trim() {
    // After a burst the freed buffers go back to the system, not only to the heap; the
    // buffers kept for frames go too, and are made anew as frames come.
    if (freedSinceTrim_ >= kTrimAfter) {
        if (batch_.empty()) batch_ = FrameBatch();
        queue_.dropSpares();
        malloc_trim(0);
    }
    freedSinceTrim_ = 0;
}

void Sink::settleLines(bool atEnd) {
    settleLimitedLines();
    if (auto line = roomEpisode_.settle(Clock::now(), atEnd)) logLine(*line);
}

}  // namespace sink

int startListener(const std::string& listenAddr, FrameQueue& queue, const SinkLimits& limits) {
    std::vector<sink::Listener> listeners = sink::openListeners(listenAddr);
    int port = 0;
    // A single TCP socket is named by the -l text, as a socket of its own is, whether or not the
    // service manager passed it: the port of a service and of its socket unit go together. Of
    // several, or of a Unix-domain one, the -l text cannot say where they listen: each says it.
    const bool eachSays = listeners.size() > 1 || listeners.front().unixDomain;
    for (const sink::Listener& l : listeners) {
        logLine(
            "*** Listening on " +
            (eachSays ? sink::listenerText(l) + " (passed by the service manager)" : listenAddr));
        if (port == 0 && !l.unixDomain) {
            sockaddr_storage local{};
            socklen_t localLen = sizeof local;
            getsockname(l.fd, reinterpret_cast<sockaddr*>(&local), &localLen);
            port = portOf(local);
        }
    }
    notify::send("READY=1");
    auto sink = std::make_unique<sink::Sink>(std::move(listeners), queue, limits);
    std::thread([sink = std::move(sink)] {
        keepPipeSignalBlocked();
        pthread_setname_np(pthread_self(), "tapcat-sink");
        sink->run();
        // The writer may still read the peers of the connections whose frames are
        // queued: the sink's state stays until the program ends.
        for (;;) pause();
    }).detach();
    return port;
}

}  // namespace tapcat
