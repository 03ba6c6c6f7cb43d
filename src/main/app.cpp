#include "main/app.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main/listener.hpp"
#include "main/log.hpp"
#include "main/options.hpp"
#include "main/output.hpp"
#include "main/queue.hpp"
#include "main/reader.hpp"
#include "main/render.hpp"
#include "main/syserr.hpp"

namespace tapcat {

std::string spacedHex(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

namespace {

constexpr int kStdout = 1;

[[noreturn]] void fatalWrite(int err) {
    fatal("write /dev/stdout: " + systemReason(err));
}

// Reads all of stdin behind the two zero bytes that stand in for the length prefix: the raw
// message may be longer than a prefix could say.
Frame readRawFrame() {
    Frame frame(2, 0);
    size_t used = 2;
    frame.resize(1 << 16);
    for (;;) {
        if (used == frame.size()) frame.resize(frame.size() * 2);
        ssize_t n = ::read(0, frame.data() + used, frame.size() - used);
        if (n > 0) {
            used += size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            fatal("Error reading stdin");
        }
    }
    frame.resize(used);
    frame.shrink_to_fit();
    return frame;
}

void checkEndMarker(const Frame& frame, int64_t offset) {
    constexpr size_t kLen = sizeof kEndMarker;
    if (frame.size() >= kLen && std::equal(frame.end() - kLen, frame.end(), kEndMarker)) return;
    fatal("ERROR: offset " + std::to_string(offset) +
          ": expected end marker not found: " + std::to_string(frame.size()) +
          " bytes: pb data: " + spacedHex(std::span(frame).subspan(2)) + "\n");
}

void mainLoop(FrameQueue& queue, const Options& options) {
    int64_t offset = 0;
    while (auto frame = queue.pop()) {
        if (options.checkPBEndMarker) checkEndMarker(*frame, offset);
        if (options.rawPBOut) {
            if (int err = writeAll(kStdout, frame->data(), frame->size())) fatalWrite(err);
        } else {
            Result<std::string> text = renderFrame(*frame, offset, options);
            if (!text) fatal(text.error().text);
            text->push_back('\n');
            // A document that cannot be written is lost output: end loudly rather than go on.
            if (int err = writeAll(kStdout, text->data(), text->size())) fatalWrite(err);
        }
        offset += int64_t(frame->size());
    }
}

// A sink that runs for weeks with thousands of producers must not trip over the default limit
// of 1024 descriptors when the system allows more.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int tapcatMain(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    std::string command = argc > 0 ? argv[0] : "tapcat";
    ParsedCommandLine parsed = parseCommandLine(args);
    if (parsed.action == ParsedCommandLine::Action::Help) {
        std::string usage = usageText(command);
        writeAll(2, usage.data(), usage.size());
        return 0;
    }
    if (parsed.action == ParsedCommandLine::Action::Error) {
        std::string text = parsed.error + "\n" + usageText(command);
        writeAll(2, text.data(), text.size());
        return 2;
    }
    const Options& options = parsed.options;
    raiseOpenFileLimit();
    // A reader of stdout that has gone must end the program by SIGPIPE, also when whoever
    // started it left the signal ignored (ignored signals survive exec). No handler is set.
    signal(SIGPIPE, SIG_DFL);

    FrameQueue queue(kQueueCapacity);
    if (options.rawPBOut) logLine("*** Will output raw length-prefixed protobuf messages (-b)");

    std::jthread producer;
    if (options.rawPB) {
        Frame frame = readRawFrame();
        producer = std::jthread([&queue, f = std::move(frame)]() mutable {
            queue.push(std::move(f));
            queue.close();
        });
    } else if (!options.listenAddr.empty()) {
        startListener(options.listenAddr, queue);
    } else {
        logLine("*** Reading from stdin (use '-l :2222' to listen on a port)");
        producer = std::jthread([&queue] {
            FdSource in(0);
            scanReader(in, queue);
            queue.close();
        });
    }
    mainLoop(queue, options);
    return 0;
}

}  // namespace tapcat
