// Runs the real tapcat binary with real pipes, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tapcat::testing {

// Path of the binary under test (set by the build).
std::string tapcatBinary();

// Bytes of a file under the source tree (fixtures, the bundled sample).
std::string sourcePath(const std::string& relative);

struct Outcome {
    std::string out;  // everything written to stdout
    std::string err;  // everything written to stderr
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
};

struct RunOptions {
    std::vector<std::string> env;  // extra NAME=value entries (TZ=..., for example)
    std::string stdoutPath;        // when set, stdout is this file instead of a pipe
    bool appendStdout = false;     // stdoutPath is opened for appending (`>>`), not emptied
    int stdoutFd = -1;             // when set, stdout is this descriptor (a socket, say)
    std::string argv0;             // when set, the name the program is invoked as
    // When set, a command that runs tapcat for us (for example {"prlimit", "--nofile=8:8"}).
    std::vector<std::string> wrapper;
    std::chrono::milliseconds timeout{20000};
    std::string stdinPath;  // run(): when set, stdin is this file and `input` is not used
    // run(): the child's ends of its stdin and stdout pipes are in non-blocking mode, as a
    // careless parent may leave them.
    bool nonBlocking = false;
    std::chrono::milliseconds holdInput{0};   // run(): feed stdin only after this long
    std::chrono::milliseconds holdOutput{0};  // run(): read stdout only after this long
    bool mergeStderr = false;                 // stderr goes into the stdout pipe, as `2>&1` does
    // The program starts with this standard descriptor closed (`<&-`, `>&-`, `2>&-`).
    bool closeStdin = false;
    bool closeStdout = false;
    bool closeStderr = false;
    // Running: stdin is a pipe that the test writes to (sendInput) and closes (closeInput)
    // instead of /dev/null.
    bool pipeStdin = false;
    // When set, the capacity of the stdout pipe (at least a page): a small one makes the
    // program's large writes block part of the way through.
    int stdoutPipeSize = 0;
    // When set, the program may run on this many of the CPUs the test may run on (and so
    // converts on that many threads); else on all of them.
    int cpus = 0;
};

// The setting that makes a run take the one-thread road or the workers' road whatever the
// machine's CPUs: on one or two the program would not choose the workers by itself.
inline std::string threadsSetting(bool workers) {
    return workers ? "TAPCAT_THREADS=4" : "TAPCAT_THREADS=1";
}

// Runs tapcat with `args`, feeds `input` on stdin and closes it, and waits for the end.
Outcome run(const std::vector<std::string>& args, const std::string& input = "",
            const RunOptions& options = {});

// A tapcat that keeps running (the listener): stdin is /dev/null, stdout and stderr are read
// in the background until the process ends.
class Running {
  public:
    explicit Running(const std::vector<std::string>& args, const RunOptions& options = {});
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Waits until stderr holds `needle`; returns false on timeout or when the process ended.
    bool waitForErr(const std::string& needle,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Waits until stdout holds at least `bytes` bytes.
    bool waitForOutBytes(size_t bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Waits until stdout holds `count` line feeds.
    bool waitForOutLines(size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Waits until stdout holds `needle`.
    bool waitForOut(const std::string& needle,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    std::string out();
    std::string err();
    // Returns what stdout has given since the last call and forgets it, for outputs too large
    // to keep; waits up to `timeout` for more when there is none.
    std::string takeOut(std::chrono::milliseconds timeout = std::chrono::milliseconds(20));
    // Stops reading stderr and closes our end of it: the program's log reader has gone.
    void closeErr();
    // Stops reading stdout, so that the program's writes block once the pipe is full, and
    // starts again. stop() starts again by itself.
    void pauseOut();
    void resumeOut();
    // Bytes the program has written to the stdout pipe that nobody has read yet.
    size_t outPending() const;
    // Waits until the paused stdout pipe is full: its level is at least half its capacity and
    // no longer moves, so that a program with more to write is blocked in its write.
    bool waitForFullOut(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // With pipeStdin: writes `bytes` to stdin, reading stdout and stderr meanwhile; returns how
    // many went in before `timeout`.
    size_t sendInput(const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void closeInput();
    // Whether stdout has reached its end (the program closed it or ended).
    bool outEnded() const { return outFd_ < 0; }
    // Waits until the process has ended, reading stderr (and stdout unless paused) meanwhile;
    // false when it still runs after `timeout`. stop() then collects it.
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    pid_t pid() const { return pid_; }
    // Sends SIGTERM (or waits for a natural end when `kill` is false) and collects the rest.
    // A program still running after the run's timeout is killed with SIGKILL.
    Outcome stop(bool kill = true);

  private:
    void pump(int timeoutMs);
    // Pumps both streams until `done` holds or they are closed, for at most `timeout`. Whether
    // `done` holds in the end.
    template <class Done>
    bool pumpUntil(Done done, std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    bool outPaused_ = false;
    std::chrono::milliseconds timeout_;
    bool done_ = false;
    Outcome outcome_;
};

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose memory and speed are
// not the program's: tests then skip their bounds on resident memory. ThreadSanitizer also runs
// a signal handler only once the interrupted system call returns.
#if defined(__has_feature)
#define TAPCAT_HAS_FEATURE(x) __has_feature(x)
#else
#define TAPCAT_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || TAPCAT_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || TAPCAT_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#undef TAPCAT_HAS_FEATURE
inline constexpr bool kSanitized = kThreadSanitized || kAddressSanitized;

// Raises this process's own descriptor limit to its hard limit, for tests that open thousands
// of connections.
void raiseOwnDescriptorLimit();

// A field of /proc/PID/status in KiB ("VmRSS" for the resident size, "VmHWM" for its peak),
// or -1 when the process or the field is not there.
long statusKiB(pid_t pid, const std::string& field = "VmRSS");

// The TCP port that process `pid` listens on (read from /proc), or 0.
int listeningPort(pid_t pid);

// A loopback TCP port that was free a moment ago.
int freePort();

// Whether systemd-socket-activate is here, to pass a listening socket as the service manager does.
bool haveSocketActivation();

// How many times `needle` occurs in `text`, overlapping ones included.
size_t occurrences(const std::string& text, const std::string& needle);

// Frames `payload` with its 2-byte big-endian length.
std::string frame(const std::string& payload);

// The bytes of a file, empty when it cannot be read.
std::string fileBytes(const std::string& path);

// The whole frames of a recording, each with its prefix; an incomplete rest is left out.
std::vector<std::string> splitFrames(const std::string& recording);

// Bytes from a string of hex digits with optional spaces ("00 03 0a").
std::string hex(const std::string& digits);

// Removes the "2024/01/31 23:59:05 " prefix of every log line and checks its shape; a line
// without a valid prefix is kept as "!!" followed by the line, so that tests see it.
std::string stripLogDates(const std::string& err);

}  // namespace tapcat::testing
