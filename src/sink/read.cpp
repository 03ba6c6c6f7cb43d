// The sink's reading of a ready connection: its turn, the turn when memory is short, and the
// one read step both take, as the stop's drain does.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "io/counters.hpp"
#include "sink/assembly.hpp"
#include "sink/readstep.hpp"
#include "sink/sink.hpp"
#include "sink/socket.hpp"

namespace tapcat::sink {

void Sink::step(Conn& c) {
    if (c.shared.closed()) return end(c, End::BadFrame);
    if (!c.frames.onlyPartial()) {
        assemble(c, [&](FrameAssembly& f) { f.cutHeld(roomLeft(), emitter(c)); });
        if (!c.frames.onlyPartial()) return markReady(c);
    }
    // A read may complete the frame held: it needs a place in the batch.
    if (roomLeft() == 0) return markReady(c);
    // Short of memory, a connection gives up only whole frames, and the start of the next
    // stays in the kernel, where it costs the sink nothing: another connection's partial
    // frames never hold up its whole ones.
    if (shortOfMemory()) return stepWholeOnly(c);
    const ReadResult r = readStep(c, readWant(c));
    if (r.outcome == ReadOutcome::Nothing) return;  // until the next edge
    // The end of the input, or a failure, which ends it the same way: the frames before
    // are queued, an incomplete rest is dropped without a word.
    if (r.outcome == ReadOutcome::End) return end(c, End::PeerDone);
    c.kernelFrameSize = 0;
    const bool holdsWhole = !c.frames.onlyPartial();
    // A short read emptied the socket. When the peer's end had been announced, all it sent
    // came before that end: there is nothing more to read.
    if (r.outcome == ReadOutcome::Short && c.peerDone && !holdsWhole) {
        return end(c, End::PeerDone);
    }
    // A full read may have left more behind.
    if (r.outcome == ReadOutcome::Full || holdsWhole) markReady(c);
}

void Sink::stepWholeOnly(Conn& c) {
    const int fd = c.shared.fd();
    if (c.frames.held() > 0) {
        const size_t missing = c.frames.missing();
        const size_t waiting = bytesWaiting(fd);
        // The frame's start is in the sink: what waits in the kernel is counted with it.
        if (waiting < missing) {
            // Its sender is still sending, though the sink does not read it yet.
            if (waiting > c.kernelSeen) c.byteAt = Clock::now();
            c.kernelSeen = waiting;
            return leftInKernel(c, c.frames.held() + waiting);
        }
        // The kernel said it holds the rest: no byte of it is an end as well.
        if (readStep(c, missing).bytes == 0) return end(c, End::PeerDone);
        return markReady(c);
    }
    // A sender that trickles the start of a frame costs one question per arrival, not a copy
    // of what it sent so far: once the length of the frame left in the kernel is known, the
    // kernel is asked how much it holds before anything is copied.
    if (c.kernelFrameSize > 0) {
        const size_t waiting = bytesWaiting(fd);
        if (waiting < c.kernelFrameSize) return leftInKernel(c, waiting);
    }
    const ReadResult look = readStep(c, limits_.readSize, MSG_PEEK);
    if (look.outcome == ReadOutcome::Nothing) return leftInKernel(c, 0);
    if (look.outcome == ReadOutcome::End) return end(c, End::PeerDone);
    const size_t n = look.bytes;
    const WholeFrames whole = wholeFrames({buffer_.get(), n}, roomLeft());
    const size_t rest = n - whole.bytes;
    // Until the kernel holds this much, there is no whole frame to take.
    c.kernelFrameSize = whole.roomOut || rest == 0 ? 0
                        : rest < 2                 ? 2
                                                   : frameSizeAt(buffer_.get() + whole.bytes);
    if (whole.bytes == 0) return leftInKernel(c, n);
    // The whole frames are already here: the kernel drops them without copying them again.
    // Nobody else reads the connection, so what it drops is what was looked at.
    if (readStep(c, whole.bytes, MSG_TRUNC).bytes == 0) return end(c, End::PeerDone);
    if (whole.roomOut || look.outcome == ReadOutcome::Full) return markReady(c);
    // What is left is the start of a frame, or nothing.
    leftInKernel(c, rest);
}

ReadResult Sink::readStep(Conn& c, size_t want, int flags) {
    const ReadResult r = readOnce(c.shared.fd(), buffer_.get(), want, flags);
    if (r.bytes > 0 && !(flags & MSG_PEEK)) take(c, r.bytes);
    return r;
}

void Sink::take(Conn& c, size_t n) {
    const size_t heldBefore = c.frames.held();
    const uint64_t framesBefore = c.framesOut;
    assemble(c, [&](FrameAssembly& f) { f.take({buffer_.get(), n}, roomLeft(), emitter(c)); });
    heard(c, heldBefore, framesBefore);
}

void Sink::heard(Conn& c, size_t heldBefore, uint64_t framesBefore) {
    c.byteAt = Clock::now();
    c.kernelSeen = 0;
    const size_t held = c.frames.held();
    if (c.framesOut != framesBefore || (held >= 2 && held != heldBefore)) {
        fairness_.delivered(c, c.byteAt);
    }
}

void Sink::leftInKernel(Conn& c, size_t bytes) {
    if (c.peerDone) return end(c, End::PeerDone);
    // More of a frame came, though it waits in the kernel: its sender is sending.
    if (bytes >= 2 && bytes > c.partial) fairness_.delivered(c, Clock::now());
    if (bytes > 0 && !c.roomForAFrame) {
        makeRoomForAFrame(c.shared.fd());
        c.roomForAFrame = true;
    }
    notePartial(c, bytes);
}

void Sink::notePartial(Conn& c, size_t bytes) {
    if (bytes == c.partial) return;
    Counters& k = counters();
    // Unsigned arithmetic: adding the difference as it wraps takes away as well.
    Counters::add(k.partialBytes, uint64_t(bytes) - uint64_t(c.partial));
    if ((bytes > 0) != (c.partial > 0)) {
        Counters::add(k.partialConnections, bytes > 0 ? 1 : uint64_t(-1));
        fairness_.setPartial(c, bytes > 0);
    }
    c.partial = bytes;
}

size_t Sink::readWant(const Conn& c) const {
    const size_t average = framesSeen_ > 0 ? bytesSeen_ / framesSeen_ : 512;
    size_t want = std::max(roomLeft() * average, kLeastRead);
    want = std::max(want, c.frames.missing());
    return std::min(want, limits_.readSize);
}

}  // namespace tapcat::sink
