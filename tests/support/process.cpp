/*
 * Starts the program under test as a child process, exchanges data with it over pipes and reports
 * its output and how it ended. spawn() does the setup for both users: run() carries out a whole
 * exchange in one poll loop, while Running keeps the child alive between calls. Running has no
 * thread of its own: output is gathered by pump(), which its waiting methods call, so a child can
 * block on a full pipe while the test does other things. stop() collects the child once and keeps
 * the outcome. The free functions after that read /proc, find ports and build or take apart test
 * data.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tapcat::testing {

std::string tapcatBinary() {
    return TAPCAT_BIN;
}

// Gives a path and reads nothing; fileBytes() fetches the contents.
std::string sourcePath(const std::string& relative) {
    return std::string(TAPCAT_SOURCE_DIR) + "/" + relative;
}

namespace {

// Our ends of the pipes, which the caller must close, and the child it must wait for. `in` is -1
// when no stdin pipe was asked for. `out` is open even when stdout goes to a file; reading it then
// meets the end of the pipe unless stderr was merged into it.
struct Spawned {
    pid_t pid;
    int in;
    int out;
    int err;
};

// The posix_spawn calls return the error number instead of setting errno, hence strerror(rc).
void check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

Spawned spawn(const std::vector<std::string>& args, const RunOptions& options, bool pipeIn) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec leaves the child with just the copies made on 0, 1 and 2 below. If it
    // inherited the write end of its own stdin pipe, it would never see the end of its input.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The first case that applies wins: a closed stdin goes before a file, and a file before the
    // pipe.
    if (options.closeStdin) {
        posix_spawn_file_actions_addclose(&fa, 0);
    } else if (!options.stdinPath.empty()) {
        posix_spawn_file_actions_addopen(&fa, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    } else if (pipeIn) {
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.closeStdout) {
        posix_spawn_file_actions_addclose(&fa, 1);
    } else if (options.stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, options.stdoutFd, 1);
    } else if (options.stdoutPath.empty()) {
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(
            &fa, 1, options.stdoutPath.c_str(),
            O_WRONLY | O_CREAT | (options.appendStdout ? O_APPEND : O_TRUNC), 0644);
    }
    if (options.closeStderr) {
        posix_spawn_file_actions_addclose(&fa, 2);
    } else {
        // The merge uses the pipe itself, not whatever descriptor 1 has become: with stdoutPath
        // set, stderr alone arrives in the stdout pipe.
        posix_spawn_file_actions_adddup2(&fa, options.mergeStderr ? outPipe[1] : errPipe[1], 2);
    }
    // Done before the child starts, so that its first write already meets the chosen capacity.
    if (options.stdoutPipeSize > 0) fcntl(outPipe[0], F_SETPIPE_SZ, options.stdoutPipeSize);
    if (options.nonBlocking) {
        // The flag belongs to the pipe end's open file, which the child's dup shares.
        fcntl(inPipe[0], F_SETFL, O_NONBLOCK);
        fcntl(outPipe[1], F_SETFL, O_NONBLOCK);
    }

    // A wrapper's words come first, then the binary, then the arguments: {"prlimit",
    // "--nofile=8:8"} runs prlimit, which is handed the path of tapcat. argv0 has an effect only
    // without a wrapper.
    std::vector<std::string> argvStrings = options.wrapper;
    if (!options.wrapper.empty()) argvStrings.push_back(tapcatBinary());
    if (options.wrapper.empty())
        argvStrings.push_back(options.argv0.empty() ? tapcatBinary() : options.argv0);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    // These pointers lead into argvStrings, which must not change until the spawn; `envp` depends
    // on envStrings in the same way.
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool overridden = false;
        for (auto& o : options.env) {
            // The names are compared with their "=", so an extra TZ=UTC replaces an inherited
            // TZ=... but leaves TZDIR=... alone. Dropping the old entry keeps the child from
            // seeing the name twice.
            if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1))
                overridden = true;
        }
        if (!overridden) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child must see SIGPIPE at its default action whatever the test runner set.
    posix_spawnattr_t attr;
    // An ignored signal stays ignored across exec, and run() ignores SIGPIPE in this very process.
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    // The child inherits the spawning thread's CPUs: this thread takes the few it may have for
    // the moment of the spawn.
    cpu_set_t ownCpus;
    CPU_ZERO(&ownCpus);
    const bool limitCpus = options.cpus > 0 && sched_getaffinity(0, sizeof ownCpus, &ownCpus) == 0;
    if (limitCpus) {
        cpu_set_t few;
        CPU_ZERO(&few);
        // Takes the lowest CPUs of the thread's own set: from {2, 3, 6} with `cpus` at 2 it takes
        // 2 and 3. Asking for more than there are takes them all.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < options.cpus; ++cpu) {
            if (!CPU_ISSET(cpu, &ownCpus)) continue;
            CPU_SET(cpu, &few);
            ++taken;
        }
        check(sched_setaffinity(0, sizeof few, &few), "sched_setaffinity");
    }
    pid_t pid;
    // The file executed is the real binary even when argv0 gives it another name. A wrapper is
    // looked up in PATH instead.
    if (options.wrapper.empty()) {
        check(posix_spawn(&pid, tapcatBinary().c_str(), &fa, &attr, argv.data(), envp.data()),
              "posix_spawn");
    } else {
        check(posix_spawnp(&pid, options.wrapper[0].c_str(), &fa, &attr, argv.data(), envp.data()),
              "posix_spawnp");
    }
    // The child keeps the small set it inherited, while the test's thread gets its own back.
    if (limitCpus) sched_setaffinity(0, sizeof ownCpus, &ownCpus);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Our copies of the child's ends must go: while a write end stays open here, reading never
    // reaches the end of the pipe, which is what the loops of run() and stop() wait for.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!pipeIn) {
        close(inPipe[1]);
        inPipe[1] = -1;
    }
    return {pid, inPipe[1], outPipe[0], errPipe[0]};
}

// An exit with 3 gives status 3 and signal 0; an end by SIGKILL leaves status at -1 and gives
// signal 9.
Outcome statusOf(int wstatus) {
    Outcome o;
    if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
    return o;
}

}  // namespace

Outcome run(const std::vector<std::string>& args, const std::string& input,
            const RunOptions& options) {
    // Writing to a child that has already exited must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    Spawned s = spawn(args, options, true);
    // A blocking write of a large input could stop here while the child is itself stuck on output
    // that nobody reads. Non-blocking, each write takes what fits and the loop goes back to
    // reading.
    fcntl(s.in, F_SETFL, O_NONBLOCK);
    std::string out, err;
    size_t written = 0;
    if (input.empty() && options.holdInput.count() == 0) {
        close(s.in);
        s.in = -1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + options.timeout;
    auto msUntil = [](std::chrono::steady_clock::time_point t) {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       t - std::chrono::steady_clock::now())
                       .count());
    };
    while (s.out >= 0 || s.err >= 0) {
        pollfd fds[3];
        int n = 0;
        // A stream still held back is left out of the poll set; stderr is not held. The waits are
        // cut to whole milliseconds, so a hold with half a millisecond left counts as over.
        int inHeld = msUntil(start + options.holdInput);
        int outHeld = msUntil(start + options.holdOutput);
        if (s.in >= 0 && inHeld <= 0) {
            if (input.empty()) {
                close(s.in);
                s.in = -1;
            } else {
                fds[n++] = {s.in, POLLOUT, 0};
            }
        }
        if (s.out >= 0 && outHeld <= 0) fds[n++] = {s.out, POLLIN, 0};
        if (s.err >= 0) fds[n++] = {s.err, POLLIN, 0};
        int left = msUntil(deadline);
        // The timeout covers the whole run, holds included. What was read so far is still
        // returned.
        if (left <= 0) {
            kill(s.pid, SIGKILL);
            break;
        }
        // Wakes poll when a hold ends: with 300 ms of hold and 20000 ms of timeout left, it sleeps
        // for 300 at most.
        if (inHeld > 0 && s.in >= 0) left = std::min(left, inHeld);
        if (outHeld > 0 && s.out >= 0) left = std::min(left, outHeld);
        // After EINTR the entries' revents are zero, so the loop below skips them all and a new
        // round begins.
        if (poll(fds, n, left) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == s.in) {
                ssize_t w = write(s.in, input.data() + written, input.size() - written);
                if (w > 0) written += size_t(w);
                // The child no longer reads its stdin. The rest of the input counts as written, so
                // that the pipe is closed just below and not polled again.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
                if (written == input.size()) {
                    close(s.in);
                    s.in = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == s.out ? out : err).append(buf, size_t(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == s.out) {
                    close(s.out);
                    s.out = -1;
                } else {
                    close(s.err);
                    s.err = -1;
                }
            }
        }
    }
    // Comes before waitpid, since a child still reading its input may need to see the end of it
    // before it exits.
    if (s.in >= 0) close(s.in);
    if (s.out >= 0) close(s.out);
    if (s.err >= 0) close(s.err);
    int wstatus = 0;
    waitpid(s.pid, &wstatus, 0);
    Outcome o = statusOf(wstatus);
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
}

Running::Running(const std::vector<std::string>& args, const RunOptions& options)
    : timeout_(options.timeout) {
    // Writing to a child that has already exited must not kill the test.
    if (options.pipeStdin) signal(SIGPIPE, SIG_IGN);
    Spawned s = spawn(args, options, options.pipeStdin);
    pid_ = s.pid;
    inFd_ = s.in;
    // Lets sendInput() turn to the child's output when the stdin pipe is full.
    if (inFd_ >= 0) fcntl(inFd_, F_SETFL, O_NONBLOCK);
    outFd_ = s.out;
    errFd_ = s.err;
}

Running::~Running() {
    if (!done_) stop(true);
}

// One round: a single poll, then at most one read of 64 KiB from each ready stream. Callers that
// need more must loop.
void Running::pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0 && !outPaused_) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) {
        // Nothing to read for now (stdout paused, stderr gone): wait all the same, so that
        // callers polling in a loop do not spin.
        if (timeoutMs > 0) poll(nullptr, 0, timeoutMs);
        return;
    }
    if (poll(fds, n, timeoutMs) <= 0) return;
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        char buf[65536];
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (fds[i].fd == outFd_ ? out_ : err_).append(buf, size_t(r));
        } else if (r == 0 || errno != EINTR) {
            // The -1 marks the stream as ended for outEnded(), pumpUntil() and stop().
            int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
            close(fd);
            fd = -1;
        }
    }
}

// Has no pause of its own: `pred` must do the waiting, or the loop spins. `pred` is asked before
// the clock, so even a zero timeout gets one look.
template <class Pred>
static bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

// Looks at what has been gathered before it reads more. The wait also ends when both streams are
// closed, so `done` is asked once again to tell success from a program that ended without it.
template <class Done>
bool Running::pumpUntil(Done done, std::chrono::milliseconds timeout) {
    // Both streams closed: nothing more can come, whatever is still missing.
    return waitUntil(
               [&] {
                   if (done() || (outFd_ < 0 && errFd_ < 0)) return true;
                   pump(20);
                   return false;
               },
               timeout) &&
           done();
}

// Searches all of stderr since the start, so a line that appeared before the call satisfies it at
// once.
bool Running::waitForErr(const std::string& needle, std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return err_.find(needle) != std::string::npos; }, timeout);
}

bool Running::waitForOutBytes(size_t bytes, std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return out_.size() >= bytes; }, timeout);
}

bool Running::waitForOutLines(size_t count, std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return size_t(std::count(out_.begin(), out_.end(), '\n')) >= count; },
                     timeout);
}

bool Running::waitForOut(const std::string& needle, std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return out_.find(needle) != std::string::npos; }, timeout);
}

std::string Running::takeOut(std::chrono::milliseconds timeout) {
    // Waits only when nothing is gathered yet. The bytes handed over leave out_, so the other
    // stdout waits and the outcome of stop() no longer count them.
    pump(out_.empty() ? int(timeout.count()) : 0);
    std::string taken;
    taken.swap(out_);
    return taken;
}

std::string Running::out() {
    pump(0);
    return out_;
}

std::string Running::err() {
    pump(0);
    return err_;
}

void Running::closeErr() {
    // Keeps what has already arrived, up to one read. Once the read end is closed, the program's
    // writes to that pipe fail with EPIPE or raise SIGPIPE.
    pump(0);
    if (errFd_ >= 0) close(errFd_);
    errFd_ = -1;
}

void Running::pauseOut() {
    outPaused_ = true;
}

void Running::resumeOut() {
    outPaused_ = false;
}

size_t Running::outPending() const {
    int pending = 0;
    // A closed stream also gives 0, the same as an empty pipe.
    if (outFd_ < 0 || ioctl(outFd_, FIONREAD, &pending) != 0) return 0;
    return size_t(pending);
}

bool Running::waitForFullOut(std::chrono::milliseconds timeout) {
    if (outFd_ < 0) return false;
    // Each write that does not fit in what is left of the pipe's last page starts a new page,
    // so a pipe full of small writes holds less than its capacity: a level that stays put is
    // the sign.
    const size_t half = size_t(fcntl(outFd_, F_GETPIPE_SZ)) / 2;
    size_t last = 0;
    int steady = 0;
    return waitUntil(
        [&] {
            size_t now = outPending();
            // Success takes three equal readings, 50 ms apart, at or above half: with a capacity
            // of 65536, levels of 61440, 61440, 61440 count 0, 1, 2. Nothing is pumped here, as
            // reading stdout would drain the pipe being measured.
            steady = now >= half && now == last ? steady + 1 : 0;
            last = now;
            if (steady >= 2) return true;
            poll(nullptr, 0, 50);
            return false;
        },
        timeout);
}

bool Running::waitForEnd(std::chrono::milliseconds timeout) {
    // WNOWAIT leaves the process to be collected by stop().
    return waitUntil(
        [&] {
            siginfo_t info{};
            // With WNOHANG, waitid also returns 0 when the child still runs; si_pid then stays 0,
            // hence the zeroed `info` and the comparison.
            if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                return true;
            }
            pump(20);
            return false;
        },
        timeout);
}

size_t Running::sendInput(const std::string& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t written = 0;
    while (inFd_ >= 0 && written < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t w = write(inFd_, bytes.data() + written, bytes.size() - written);
        if (w > 0) {
            written += size_t(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            break;  // the program has closed its stdin or ended
        } else {
            // The pipe is full: read what the program says meanwhile, then try again.
            pollfd in{inFd_, POLLOUT, 0};
            // A result of 0 means there is still no room, and reading may free a child that is
            // blocked on its output. Otherwise the write is tried again at once.
            if (poll(&in, 1, 0) == 0) pump(10);
        }
    }
    return written;
}

void Running::closeInput() {
    if (inFd_ >= 0) close(inFd_);
    inFd_ = -1;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moving on by one finds overlapping matches: "aaa" holds "aa" twice.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Raising the soft limit up to the hard one needs no privilege. Children spawned afterwards
// inherit it.
void raiseOwnDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that begins the same. From "VmRSS:
        // 5120 kB", stol skips the blanks and stops at the unit: 5120.
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

Outcome Running::stop(bool killIt) {
    // A second call returns the kept outcome and sends no signal, since the pid may belong to
    // another process once it has been collected.
    if (done_) return outcome_;
    // A child blocked on a full stdout could not finish, and the loop below needs that stream to
    // reach its end.
    outPaused_ = false;
    if (killIt) kill(pid_, SIGTERM);
    // Counted from this call, not from the start of the program. The stdin pipe stays open until
    // the end, so a program that reads to the end of its input needs closeInput() before
    // stop(false).
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool killed = false;
    auto killWhenLate = [&] {
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            killed = true;
        }
    };
    while (outFd_ >= 0 || errFd_ >= 0) {
        pump(100);
        killWhenLate();
    }
    // The program may end after its pipes (when it started with them closed).
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
        poll(nullptr, 0, 10);
        killWhenLate();
    }
    closeInput();
    outcome_ = statusOf(wstatus);
    outcome_.out = out_;
    outcome_.err = err_;
    done_ = true;
    return outcome_;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 asks the kernel for a free port, which getsockname then reports. Closing the socket
    // releases it, so another process may take it before the test does.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool haveSocketActivation() {
    return system("command -v systemd-socket-activate >/dev/null 2>&1") == 0;
}

int listeningPort(pid_t pid) {
    // Collect the socket inodes of the process, then find a listening one in /proc/net/tcp6|tcp.
    std::vector<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    // Tries each number up to 4095; readlink fails for those that are not open.
    for (int fd = 0; fd < 4096; ++fd) {
        char target[256];
        std::string link = fdDir + "/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        // From "socket:[12345]" this keeps "12345", without the closing bracket.
        if (std::strncmp(target, "socket:[", 8) == 0)
            inodes.emplace_back(target + 8, std::strlen(target + 8) - 1);
    }
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >>
                inode;
            if (state != "0A") continue;  // LISTEN
            // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080. The
            // first match is returned, with the IPv6 table read first.
            for (auto& i : inodes) {
                if (i == inode)
                    return int(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
    }
    return 0;
}

// A payload of 300 bytes gets the prefix 01 2C. Two bytes count up to 65535, so a longer payload
// would get a wrong length.
std::string frame(const std::string& payload) {
    std::string f;
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size() & 0xff));
    return f + payload;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> splitFrames(const std::string& recording) {
    std::vector<std::string> frames;
    for (size_t pos = 0; pos + 2 <= recording.size();) {
        // The size includes the prefix, so even an empty payload moves `pos` on by 2. The casts
        // keep bytes from 0x80 up from turning negative.
        const size_t size =
            2 + (size_t(uint8_t(recording[pos])) << 8 | uint8_t(recording[pos + 1]));
        if (pos + size > recording.size()) break;
        frames.push_back(recording.substr(pos, size));
        pos += size;
    }
    return frames;
}

std::string hex(const std::string& digits) {
    std::string out;
    // `half` holds the first digit of a pair, or -1 between pairs: "0a" gives 0, then 0 * 16 + 10.
    // An odd last digit is dropped, and input other than digits and spaces is not checked for.
    int half = -1;
    for (char c : digits) {
        if (c == ' ') continue;
        int v =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (half < 0) {
            half = v;
        } else {
            out.push_back(char(half * 16 + v));
            half = -1;
        }
    }
    return out;
}

std::string stripLogDates(const std::string& err) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string result;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        std::string line =
            err.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (std::regex_search(line, prefix)) {
            // The prefix is 20 characters long: 10 of date, 8 of time and two blanks.
            result += line.substr(20);
        } else {
            result += "!!" + line;
        }
        // A last line without a line feed stays without one, so a cut-off log can be told from a
        // whole one.
        if (end == std::string::npos) break;
        result += '\n';
        pos = end + 1;
    }
    return result;
}

}  // namespace tapcat::testing
