// Strangers against the sink: connections that hold partial frames of any declared length (held,
// renewed, trickled, reconnecting), scanners that wait for an answer, idle floods at the
// descriptor limit, bad frames sent over and over, streams of empty frames. Beside each attack a
// few honest senders send numbered frames, and every one of them must arrive, once and whole,
// while the attack goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// How long the honest frames may take to arrive: a liveness bound, far above what they need.
constexpr auto kHonestLimit = 30s;
// The resident size that a sink under attack stays within; holding every partial frame of the
// larger attacks below would take more.
constexpr long kResidentBoundKiB = 64 * 1024;

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Reads the sink's stdout and stderr into its buffers for `span`: a sink whose log nobody reads
// waits in its writes. No log line holds a NUL byte.
void pumpFor(Running& sink, std::chrono::milliseconds span) {
    sink.waitForErr(std::string(1, '\0'), span);
}

// A run of the program with at most `descriptors` open at once.
RunOptions withDescriptors(int descriptors) {
    RunOptions limited;
    const std::string n = std::to_string(descriptors);
    limited.wrapper = {"prlimit", "--nofile=" + n + ":" + n};
    return limited;
}

// The port a sink started on port 0 listens on, once it says it listens; 0 if it never does.
int portOnceListening(Running& sink) {
    return sink.waitForErr("*** Listening on ") ? listeningPort(sink.pid()) : 0;
}

// -- honest senders ------------------------------------------------------------------------------

// Frame `seq` of honest sender `sender`: a valid message (type 1) whose requestor id names both,
// so that it can be told apart in raw output and in documents alike.
std::string honestFrame(int sender, int seq) {
    char id[32];
    const int n = std::snprintf(id, sizeof id, "s%03dq%06d", sender, seq);
    std::string payload = "\x08\x01\x7a";
    payload.push_back(char(n));
    payload.append(id, size_t(n));
    return frame(payload);
}

// What of the honest frames arrived: each once, whole. Frames and documents of others are left
// aside.
class Tally {
  public:
    Tally(int senders, int frames)
        : frames_(frames), seen_(size_t(senders), std::vector<int>(size_t(frames), 0)) {}

    // Raw output (-b): frames back to back.
    void feedFrames(std::string_view bytes) {
        rest_.append(bytes);
        size_t pos = 0;
        while (rest_.size() - pos >= 2) {
            const size_t size = 2 + (size_t(uint8_t(rest_[pos])) << 8 | uint8_t(rest_[pos + 1]));
            if (rest_.size() - pos < size) break;
            const std::string_view f = std::string_view(rest_).substr(pos, size);
            if (f.substr(2, 3) == "\x08\x01\x7a") {
                int sender = -1, seq = -1;
                if (parseId(f.substr(6), sender, seq) && f == honestFrame(sender, seq)) {
                    note(sender, seq);
                } else {
                    error("a frame cut or spliced: " + std::string(f.substr(6, 11)));
                }
            }
            pos += size;
        }
        rest_.erase(0, pos);
    }

    // Documents (-L): one a line.
    void feedDocuments(std::string_view text) {
        rest_.append(text);
        static const std::string key = "\"requestorId\":\"";
        size_t pos = 0;
        for (size_t end; (end = rest_.find('\n', pos)) != std::string::npos; pos = end + 1) {
            const std::string_view line = std::string_view(rest_).substr(pos, end - pos);
            const size_t at = line.find(key);
            if (at == std::string_view::npos) continue;
            int sender = -1, seq = -1;
            if (parseId(line.substr(at + key.size()), sender, seq)) {
                note(sender, seq);
            } else {
                error("a document of nobody: " + std::string(line.substr(0, 80)));
            }
        }
        rest_.erase(0, pos);
    }

    bool complete() const { return arrived_ == seen_.size() * size_t(frames_) && errors_.empty(); }
    size_t arrived() const { return arrived_; }
    int arrivedOf(int sender) const {
        int n = 0;
        for (int v : seen_[size_t(sender)]) n += v > 0;
        return n;
    }
    const std::string& errors() const { return errors_; }
    // Per sender, how many of its frames arrived.
    std::string summary() const {
        std::string text;
        for (size_t s = 0; s < seen_.size(); ++s) {
            text += " s" + std::to_string(s) + ":" + std::to_string(arrivedOf(int(s))) + "/" +
                    std::to_string(frames_);
        }
        return text;
    }

  private:
    static bool parseId(std::string_view id, int& sender, int& seq) {
        if (id.size() < 11 || id[0] != 's' || id[4] != 'q') return false;
        return std::from_chars(id.data() + 1, id.data() + 4, sender).ec == std::errc() &&
               std::from_chars(id.data() + 5, id.data() + 11, seq).ec == std::errc();
    }
    void note(int sender, int seq) {
        if (sender < 0 || size_t(sender) >= seen_.size() || seq < 0 || seq >= frames_) {
            error("frame " + std::to_string(seq) + " of sender " + std::to_string(sender) +
                  ", which nobody sent");
            return;
        }
        if (seen_[size_t(sender)][size_t(seq)]++ > 0) {
            error("frame " + std::to_string(seq) + " of sender " + std::to_string(sender) +
                  " twice");
            return;
        }
        ++arrived_;
    }
    void error(const std::string& text) {
        if (errors_.size() < 1000) errors_ += text + "\n";
    }

    int frames_;
    std::vector<std::vector<int>> seen_;
    size_t arrived_ = 0;
    std::string rest_;
    std::string errors_;
};

// Sends `frames` frames from each of `senders` (sender i sends as sender i), frame after frame
// with short pauses; the last sender is slow: each of its frames comes in two pieces some
// time apart, so that the sink must hold a part of it between reads.
void sendHonest(std::vector<std::unique_ptr<Client>>& senders, int frames) {
    for (int seq = 0; seq < frames; ++seq) {
        for (size_t i = 0; i + 1 < senders.size(); ++i) senders[i]->send(honestFrame(int(i), seq));
        const std::string slow = honestFrame(int(senders.size()) - 1, seq);
        senders.back()->send(slow.substr(0, 5));
        std::this_thread::sleep_for(10ms);
        senders.back()->send(slow.substr(5));
    }
}

std::vector<std::unique_ptr<Client>> connectHonest(int port, int count) {
    std::vector<std::unique_ptr<Client>> senders;
    for (int i = 0; i < count; ++i) senders.push_back(std::make_unique<Client>(port));
    return senders;
}

// Whether the sink has not closed the connection: nothing is ever sent back, so any readiness to
// read is its end.
bool stillOpen(const Client& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// A connection accepted at the limit before its first bytes came is refused, as it holds nothing:
// its sender connects again and sends all of `bytesOf(i)` anew, as a sender whose connection ends
// does, until none of `clients` is closed.
void resendRefused(Running& sink, int port, std::vector<std::unique_ptr<Client>>& clients,
                   const std::function<std::string(size_t)>& bytesOf) {
    for (int round = 0; round < 50; ++round) {
        pumpFor(sink, 100ms);
        bool any = false;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (stillOpen(*clients[i])) continue;
            any = true;
            clients[i] = std::make_unique<Client>(port);
            clients[i]->send(bytesOf(i));
        }
        if (!any) return;
    }
}

// Reads the sink's output (raw frames or documents) into `tally` until `done` holds (by default:
// every honest frame is in), the output ends, or `limit` passes. Its stderr is read meanwhile.
template <class Done>
bool awaitHonest(Running& sink, Tally& tally, bool raw, Done done,
                 std::chrono::seconds limit = kHonestLimit) {
    const auto deadline = Clock::now() + limit;
    while (!done() && !sink.outEnded() && Clock::now() < deadline) {
        const std::string out = sink.takeOut(100ms);
        raw ? tally.feedFrames(out) : tally.feedDocuments(out);
    }
    return done();
}

bool awaitHonest(Running& sink, Tally& tally, bool raw) {
    return awaitHonest(sink, tally, raw, [&] { return tally.complete(); });
}

// The honest senders beside an attack: kSenders connections that send kFrames numbered frames
// each, and the tally of what of them arrived.
struct Honest {
    static constexpr int kSenders = 5, kFrames = 40;

    // Connects the senders, sends every frame and reads the sink's output (raw frames or
    // documents) until all of them are in; a failure says which are missing.
    ::testing::AssertionResult sendBeside(Running& sink, int port, bool raw) {
        senders = connectHonest(port, kSenders);
        sendHonest(senders, kFrames);
        if (awaitHonest(sink, tally, raw)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << tally.arrived() << " honest " << (raw ? "frames" : "documents")
               << " arrived:" << tally.summary() << "\n"
               << tally.errors();
    }

    Tally tally{kSenders, kFrames};
    std::vector<std::unique_ptr<Client>> senders;
};

// The first line of `text` that holds `needle`, or "".
std::string lineWith(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// The end of a run's stderr, for failure messages (a sanitizer's report would be there).
std::string endOf(const Outcome& o) {
    return o.err.substr(o.err.size() - std::min<size_t>(o.err.size(), 2000));
}

// -- attackers -----------------------------------------------------------------------------------

// A loopback connection from 127.0.0.`host` (all of 127.0.0.0/8 is this machine's): to the sink,
// each host is a source of its own. Host 1 is where the honest senders connect from.
class SourcedClient {
  public:
    SourcedClient(int port, int host) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + uint32_t(host));
        sockaddr_in to = from;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connected = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~SourcedClient() { close(fd_); }
    SourcedClient(const SourcedClient&) = delete;
    SourcedClient& operator=(const SourcedClient&) = delete;
    int fd() const { return fd_; }
    bool connected = false;

  private:
    int fd_ = -1;
};

// What an attacking connection does after its opening bytes.
enum class Then {
    Hold,                // nothing: it waits
    Renew,               // now and then completes the frame it began and begins the next one
    Trickle,             // one more byte of its frame every tick
    Reconnect,           // some connections are replaced by new ones every tick, which open again
    Stream,              // sends `opening` again and again, a bounded amount a tick
    Repeat,              // every connection sends `opening` again every tick
    ReconnectRepeating,  // both: some are replaced every tick, and all send `opening` again
};

// The connections of an attack, driven from a thread of their own until stop(), over
// non-blocking sends so that a sink that reads none of them never holds up the test. With
// `sources`, its connections come in turn from that many hosts, 127.0.0.2 and on.
class Attack {
  public:
    static constexpr auto kTick = 100ms;
    // What a stream sends a tick at most.
    static constexpr size_t kStreamPerTick = 256 * 1024;

    // `perTick`: for Renew and Reconnect, how many connections act each tick; for Stream, the
    // total of bytes to send.
    // The connections are opened from the thread too, while the test reads the sink's log.
    Attack(int port, int connections, std::string opening, Then then, size_t perTick = 0,
           int sources = 0)
        : port_(port),
          connections_(connections),
          opening_(std::move(opening)),
          then_(then),
          perTick_(perTick),
          sources_(sources),
          thread_([this] { run(); }) {}
    ~Attack() { stop(); }

    // Whether every connection is open and has been given its opening; false when one failed.
    // Meanwhile it reads the sink's output into its buffers, so that the sink never waits to log.
    bool awaitConnected(Running& sink) {
        const auto deadline = Clock::now() + 60s;
        while (state_ == kConnecting && Clock::now() < deadline) pumpFor(sink, 50ms);
        return state_ == kConnected;
    }
    size_t replaced() const { return replaced_; }
    size_t sent() const { return sent_; }
    // Every byte given to send is sent (of a Stream: all of its total).
    bool drained() const { return drained_; }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        peers_.clear();
    }

  private:
    struct Peer {
        std::unique_ptr<SourcedClient> client;
        std::string pending;
        size_t pos = 0;
    };

    // A stream's bytes are all sent by the ticks, which count them.
    Peer open() {
        const int host = sources_ > 0 ? 2 + int(opened_++ % size_t(sources_)) : 1;
        Peer p{std::make_unique<SourcedClient>(port_, host), then_ == Then::Stream ? "" : opening_,
               0};
        flush(p);
        return p;
    }

    void flush(Peer& p) {
        while (p.pos < p.pending.size()) {
            const ssize_t n = ::send(p.client->fd(), p.pending.data() + p.pos,
                                     p.pending.size() - p.pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            p.pos += size_t(n);
            sent_ += size_t(n);
        }
        p.pending.clear();
        p.pos = 0;
    }

    // The bytes that complete the frame the opening begins.
    std::string rest() const {
        const size_t whole = 2 + (size_t(uint8_t(opening_[0])) << 8 | uint8_t(opening_[1]));
        return std::string(whole - opening_.size(), '\xff');
    }

    void run() {
        for (int i = 0; i < connections_ && !stop_; ++i) {
            peers_.push_back(open());
            if (!peers_.back().client->connected) {
                state_ = kFailed;
                return;
            }
        }
        state_ = kConnected;
        const std::string completion = then_ == Then::Renew ? rest() : std::string();
        std::string chunk;
        if (then_ == Then::Stream) {
            while (chunk.size() < kStreamPerTick) chunk += opening_;
        }
        size_t next = 0;
        while (!stop_) {
            const auto tickEnd = Clock::now() + kTick;
            switch (then_) {
                case Then::Hold:
                    break;
                case Then::Renew:
                    for (size_t k = 0; k < perTick_; ++k, ++next) {
                        Peer& p = peers_[next % peers_.size()];
                        if (p.pending.empty()) p.pending = completion + opening_;
                    }
                    break;
                case Then::Trickle:
                    for (Peer& p : peers_) {
                        if (p.pending.empty()) p.pending = "\xff";
                    }
                    break;
                case Then::Reconnect:
                    for (size_t k = 0; k < perTick_; ++k, ++next) {
                        peers_[next % peers_.size()] = open();
                        ++replaced_;
                    }
                    break;
                case Then::Repeat:
                case Then::ReconnectRepeating:
                    if (then_ == Then::ReconnectRepeating) {
                        for (size_t k = 0; k < perTick_; ++k, ++next) {
                            peers_[next % peers_.size()] = open();
                            ++replaced_;
                        }
                    }
                    for (Peer& p : peers_) {
                        if (p.pending.empty()) p.pending = opening_;
                    }
                    break;
                case Then::Stream:
                    if (peers_[0].pending.empty() && streamed_ < perTick_) {
                        peers_[0].pending = chunk.substr(0, perTick_ - streamed_);
                        streamed_ += peers_[0].pending.size();
                    }
                    break;
            }
            bool pending = false;
            for (Peer& p : peers_) {
                flush(p);
                pending = pending || !p.pending.empty();
            }
            drained_ = !pending && (then_ != Then::Stream || streamed_ == perTick_);
            std::this_thread::sleep_until(tickEnd);
        }
    }

    static constexpr int kConnecting = 0, kConnected = 1, kFailed = 2;
    const int port_;
    const int connections_;
    const std::string opening_;
    const Then then_;
    const size_t perTick_;
    const int sources_;
    size_t opened_ = 0;
    std::vector<Peer> peers_;
    std::atomic<int> state_{kConnecting};
    std::atomic<bool> stop_{false};
    std::atomic<bool> drained_{false};
    std::atomic<size_t> sent_{0};
    std::atomic<size_t> replaced_{0};
    size_t streamed_ = 0;
    std::thread thread_;
};

// Waits until the sink holds at least `count` descriptors, or `limit` passes.
bool awaitDescriptors(Running& sink, size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (openDescriptors(sink.pid()) < count) {
        if (Clock::now() >= deadline) return false;
        pumpFor(sink, 50ms);
    }
    return true;
}

// A TLS record that begins a handshake, as a client speaking the wrong protocol to the port
// sends it, then waits for the server's answer.
std::string clientHello() {
    std::string body = hex("03 03");                   // client version
    for (int i = 0; i < 32; ++i) body += char(i * 7);  // random
    body += hex("00 00 02 13 01 01 00 00 00");  // no session, one suite, no compression, no ext.
    std::string handshake = hex("01 00 00") + char(body.size()) + body;
    return hex("16 03 01 00") + char(handshake.size()) + handshake;
}

// -- partial frames ------------------------------------------------------------------------------

struct PartialCase {
    const char* name;
    int connections;
    std::string opening;
    Then then;
    size_t perTick = 0;
};

void PrintTo(const PartialCase& c, std::ostream* os) {
    *os << c.name;
}

class Partial : public ::testing::TestWithParam<PartialCase> {};

// Whatever the attack's connections hold or declare, the honest frames flow beside them, the
// honest senders stay connected, and the sink's memory stays bounded.
TEST_P(Partial, HonestFramesFlowBesideTheAttack) {
    const PartialCase& c = GetParam();
    raiseOwnDescriptorLimit();
    Running sink({"-l", "127.0.0.1:0", "-b"});
    const int port = portOnceListening(sink);
    ASSERT_NE(port, 0) << sink.err();
    const size_t base = openDescriptors(sink.pid());

    Attack attack(port, c.connections, c.opening, c.then, c.perTick);
    ASSERT_TRUE(attack.awaitConnected(sink));
    ASSERT_TRUE(awaitDescriptors(sink, base + size_t(c.connections) * 9 / 10))
        << openDescriptors(sink.pid()) << " descriptors; " << stripLogDates(sink.err());
    // Time to read what the attack sent.
    pumpFor(sink, 500ms);

    Honest honest;
    EXPECT_TRUE(honest.sendBeside(sink, port, true));
    for (auto& h : honest.senders) EXPECT_TRUE(stillOpen(*h)) << "an honest sender was closed";
    const long rss = statusKiB(sink.pid());
    std::printf("%s: resident %ld KiB, %zu bytes sent by the attack, %zu connections replaced\n",
                c.name, rss, attack.sent(), attack.replaced());
    if (!kSanitized) {
        EXPECT_LT(rss, kResidentBoundKiB) << "KiB resident under attack";
    }
    attack.stop();
    Outcome o = sink.stop();
    honest.tally.feedFrames(o.out);
    EXPECT_EQ(honest.tally.errors(), "");
    EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
}

// The start of a frame of the largest length, and of one a byte short of it.
const std::string kLargestStart = hex("ff ff");
const std::string kShortByOne = kLargestStart + std::string(65534, 'x');

INSTANTIATE_TEST_SUITE_P(
    SinkAttack, Partial,
    ::testing::Values(
        // 600 of them declare more than the 32 MiB that all partial frames together may take.
        PartialCase{"LengthOnlyHeld", 600, kLargestStart, Then::Hold},
        PartialCase{"LengthOnlyRenewed", 600, kLargestStart, Then::Renew, 12},
        PartialCase{"LengthOnlyTrickled", 600, kLargestStart, Then::Trickle},
        PartialCase{"LengthOnlyReconnecting", 600, kLargestStart, Then::Reconnect, 20},
        // Held whole, these would take some 75 MB of the sink.
        PartialCase{"OneByteShortOfTheLargest", 1200, kShortByOne, Then::Hold},
        // "GE" reads as a length of 18,245: 2000 of them declare some 36 MB.
        PartialCase{"HttpRequest", 2000, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Then::Hold},
        PartialCase{"TlsClientHello", 2000, clientHello(), Then::Hold}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return info.param.name; });

// -- descriptors ---------------------------------------------------------------------------------

// A flood of idle connections at a low descriptor limit: a sender that connected during it and
// one that connects after it get their frames through, and the sink says once per episode how
// many idle connections it closed to make room.
TEST(SinkAttack, AnIdleFloodAtTheDescriptorLimitMakesRoomForSenders) {
    raiseOwnDescriptorLimit();
    Running sink({"-l", "127.0.0.1:0", "-b"}, withDescriptors(256));
    const int port = portOnceListening(sink);
    ASSERT_NE(port, 0) << sink.err();

    constexpr int kFlood = 2000, kFrames = 20;
    const auto start = Clock::now();
    Tally tally(2, kFrames);
    std::vector<std::unique_ptr<Client>> idle;
    auto flood = [&](int count) {
        for (int i = 0; i < count; ++i) {
            idle.push_back(std::make_unique<Client>(port));
            if (i % 50 == 0) pumpFor(sink, 0ms);
        }
    };
    // A sender sends as soon as it is connected, here while the flood goes on.
    flood(kFlood / 2);
    Client during(port);
    ASSERT_TRUE(during.connected);
    for (int seq = 0; seq < kFrames; ++seq) during.send(honestFrame(0, seq));
    flood(kFlood / 2);
    EXPECT_TRUE(awaitHonest(sink, tally, true, [&] { return tally.arrivedOf(0) == kFrames; }))
        << "the sender that came during the flood:" << tally.summary() << "\n"
        << tally.errors();

    Client after(port);
    ASSERT_TRUE(after.connected);
    for (int seq = 0; seq < kFrames; ++seq) after.send(honestFrame(1, seq));
    EXPECT_TRUE(awaitHonest(sink, tally, true))
        << "the sender that came after the flood:" << tally.summary() << "\n"
        << tally.errors();

    // The episode is told once it is over.
    EXPECT_TRUE(sink.waitForErr("connections to make room", 10s));
    const std::string err = stripLogDates(sink.err());
    static const std::regex made(
        R"(^\*\*\* Closed (\d+) connections to make room for new ones: \d+ idle, \d+ refused on arrival, 0 with a frame lost \(.*accept: too many open files\)$)");
    const std::string line = lineWith(err, "connections to make room");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, made)) << err.substr(0, 3000);
    EXPECT_GT(std::stoul(m[1]), 0u);
    // The log stays bounded however many connections came and went.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(double(err.size()), 200 * 1024 * seconds)
        << err.size() << " bytes of log in " << seconds << " s";
    idle.clear();
    Outcome o = sink.stop();
    EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
}

// Attackers from many sources hold every descriptor, writing empty frames ten times a second, or
// connecting again and again as well; honest senders from another source come after them. Every
// honest sender finds its place and keeps it: no honest connection is closed, not while it is
// quiet between frames nor while it holds part of one, and every honest frame arrives.
class Fairness : public ::testing::TestWithParam<bool> {};

TEST_P(Fairness, HonestSendersKeepTheirPlaceBesideAttackersOfManySources) {
    const bool churning = GetParam();
    raiseOwnDescriptorLimit();
    Running sink({"-l", "127.0.0.1:0", "-b"}, withDescriptors(256));
    const int port = portOnceListening(sink);
    ASSERT_NE(port, 0) << sink.err();

    Attack attack(port, 400, hex("00 00"), churning ? Then::ReconnectRepeating : Then::Repeat,
                  churning ? 20 : 0, 50);
    ASSERT_TRUE(attack.awaitConnected(sink));
    ASSERT_TRUE(awaitDescriptors(sink, 250)) << openDescriptors(sink.pid()) << " descriptors";
    pumpFor(sink, 500ms);

    // Four frames a second each, for some 5 s; every other sender sends each frame in two
    // pieces 20 ms apart, so that the sink holds part of it meanwhile.
    constexpr int kSenders = 10, kFrames = 20;
    std::vector<std::unique_ptr<SourcedClient>> honest;
    for (int i = 0; i < kSenders; ++i) {
        honest.push_back(std::make_unique<SourcedClient>(port, 1));
        ASSERT_TRUE(honest.back()->connected);
    }
    std::atomic<int> failedSends{0};
    std::thread sender([&] {
        auto sendAll = [&](int fd, const std::string& bytes) {
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
                ++failedSends;
        };
        for (int seq = 0; seq < kFrames; ++seq) {
            const auto next = Clock::now() + 250ms;
            for (int i = 0; i < kSenders; ++i) {
                const std::string f = honestFrame(i, seq);
                sendAll(honest[size_t(i)]->fd(), i % 2 ? f.substr(0, 6) : f);
            }
            std::this_thread::sleep_for(20ms);
            for (int i = 1; i < kSenders; i += 2) {
                sendAll(honest[size_t(i)]->fd(), honestFrame(i, seq).substr(6));
            }
            std::this_thread::sleep_until(next);
        }
    });
    Tally tally(kSenders, kFrames);
    const bool complete = awaitHonest(sink, tally, true);
    sender.join();
    EXPECT_TRUE(complete) << tally.arrived() << " honest frames arrived:" << tally.summary() << "\n"
                          << tally.errors();
    EXPECT_EQ(failedSends, 0) << "sends of honest frames failed";
    int closed = 0;
    for (auto& h : honest) {
        pollfd p{h->fd(), POLLIN, 0};
        closed += poll(&p, 1, 0) != 0;
    }
    EXPECT_EQ(closed, 0) << "honest connections closed";
    std::printf("%zu attacking connections replaced\n", attack.replaced());
    attack.stop();
    Outcome o = sink.stop();
    EXPECT_EQ(o.err.find("frame it was sending is lost"), std::string::npos) << endOf(o);
    EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
}

INSTANTIATE_TEST_SUITE_P(SinkAttack, Fairness, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Churning" : "Holding";
                         });

// Every descriptor is held by connections of other sources that each hold the start of a frame:
// a sender with a whole frame to give still gets in, by the very last resort, and the line of the
// connection closed for it says that its frame was lost.
TEST(SinkAttack, APartialFrameClosedAsTheLastResortIsSaidToBeLost) {
    raiseOwnDescriptorLimit();
    Running sink({"-l", "127.0.0.1:0", "-b"}, withDescriptors(64));
    const int port = portOnceListening(sink);
    ASSERT_NE(port, 0) << sink.err();
    Attack attack(port, 60, kLargestStart + std::string(100, 'x'), Then::Hold, 0, 20);
    ASSERT_TRUE(attack.awaitConnected(sink));
    ASSERT_TRUE(awaitDescriptors(sink, 60)) << openDescriptors(sink.pid()) << " descriptors";
    pumpFor(sink, 500ms);

    // A newcomer that has sent nothing yet when it is accepted is refused rather than cost a
    // frame: it tries again, as a sender whose connection ends does.
    Tally tally(1, 1);
    for (int tries = 0; tries < 100 && !tally.complete(); ++tries) {
        SourcedClient honest(port, 1);
        ASSERT_TRUE(honest.connected);
        ::send(honest.fd(), honestFrame(0, 0).data(), honestFrame(0, 0).size(), MSG_NOSIGNAL);
        awaitHonest(
            sink, tally, true, [&] { return tally.complete(); }, 1s);
    }
    EXPECT_TRUE(tally.complete()) << tally.errors();
    EXPECT_TRUE(
        sink.waitForErr("to make room for a new one: the frame it was sending is lost (102 "
                        "bytes received)",
                        10s))
        << stripLogDates(sink.err()).substr(0, 3000);
    EXPECT_TRUE(sink.waitForErr(" with a frame lost (", 10s));
    attack.stop();
    Outcome o = sink.stop();
    EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
}

// A stop while the sink has no descriptor left: what the kernel acknowledged on connections still
// waiting to be accepted is converted all the same. The descriptors are taken by idle
// connections, which the sink may close to make room, or by connections with whole frames that
// wait behind a stdout nobody reads, which it may not close.
TEST(SinkAttack, AStopWhileDescriptorsAreExhaustedConvertsTheAcceptBacklog) {
    for (bool holding : {false, true}) {
        SCOPED_TRACE(holding ? "connections holding whole frames" : "idle connections");
        Running sink({"-l", "127.0.0.1:0", "-b"}, withDescriptors(64));
        const int port = portOnceListening(sink);
        ASSERT_NE(port, 0) << sink.err();
        if (holding) sink.pauseOut();
        // Not honest frames: the tally leaves them aside.
        const std::string held = repeated(frame(std::string(1000, 'f')), 10);
        std::vector<std::unique_ptr<Client>> full;
        for (int i = 0; i < 100; ++i) {
            full.push_back(std::make_unique<Client>(port));
            if (holding) full.back()->send(held);
        }
        ASSERT_TRUE(sink.waitForErr("too many open files")) << sink.err();

        constexpr int kSenders = 5, kFrames = 20;
        std::vector<std::unique_ptr<Client>> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.push_back(std::make_unique<Client>(port));
            std::string all;
            for (int seq = 0; seq < kFrames; ++seq) all += honestFrame(s, seq);
            EXPECT_TRUE(senders.back()->send(all));
        }
        if (holding) {
            resendRefused(sink, port, full, [&](size_t) { return held; });
            resendRefused(sink, port, senders, [&](size_t s) {
                std::string all;
                for (int seq = 0; seq < kFrames; ++seq) all += honestFrame(int(s), seq);
                return all;
            });
        }
        // Until the kernel has acknowledged all of it, on connections the sink may not have taken.
        pumpFor(sink, 300ms);
        Outcome o = sink.stop();
        EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
        Tally tally(kSenders, kFrames);
        tally.feedFrames(o.out);
        EXPECT_TRUE(tally.complete())
            << tally.arrived() << " honest frames arrived:" << tally.summary() << "\n"
            << tally.errors();
        // No connection that held frames was closed to make room: all of theirs are there too.
        size_t fillers = 0;
        for (size_t at = 0; at + 2 <= o.out.size();) {
            const size_t size = 2 + (size_t(uint8_t(o.out[at])) << 8 | uint8_t(o.out[at + 1]));
            if (o.out.compare(at, size, frame(std::string(1000, 'f'))) == 0) ++fillers;
            at += size;
        }
        EXPECT_EQ(fillers, holding ? full.size() * 10 : 0u) << stripLogDates(o.err).substr(0, 3000);
    }
}

// -- the log -------------------------------------------------------------------------------------

// A peer that sends a bad frame of 65 KB and reconnects, over and over: each closing line shows
// the start of the frame only, lines of a kind beyond a few a second are left out and counted,
// and the honest documents flow.
TEST(SinkAttack, ABadFrameSentOverAndOverFloodsNeitherTheLogNorTheSenders) {
    Running sink({"-l", "127.0.0.1:0", "-L"});
    const int port = portOnceListening(sink);
    ASSERT_NE(port, 0) << sink.err();
    const auto start = Clock::now();
    // Not a valid message: 0xff is no field's key.
    const std::string bad = frame(std::string(65535, '\xff'));
    Attack attack(port, 10, bad, Then::Reconnect, 5);
    ASSERT_TRUE(attack.awaitConnected(sink));
    pumpFor(sink, 1s);

    Honest honest;
    EXPECT_TRUE(honest.sendBeside(sink, port, false));
    // A few seconds of attack in all.
    while (Clock::now() - start < 4s) sink.takeOut(100ms);
    attack.stop();
    std::printf("%zu bad frames sent\n", attack.replaced() + 10);
    ASSERT_GE(attack.replaced(), 100u);
    for (auto& h : honest.senders) EXPECT_TRUE(stillOpen(*h)) << "an honest sender was closed";
    // The bad frames still queued are converted; the lines they give are bounded too.
    pumpFor(sink, 1s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string err = sink.err();
    EXPECT_LT(double(err.size()), 200 * 1024 * seconds)
        << err.size() << " bytes of log in " << seconds << " s";
    EXPECT_NE(err.find("*** Left out "), std::string::npos) << err.substr(0, 3000);
    // A closing line shows no more than the first 64 bytes of its frame.
    const std::string line = lineWith(err, "*** Closed connection from ");
    const size_t data = line.find("pb data: "), more = line.find(" ... (");
    ASSERT_NE(data, std::string::npos) << line.substr(0, 300);
    ASSERT_NE(more, std::string::npos) << line.size() << " bytes: " << line.substr(0, 300);
    const std::string shown = line.substr(data + 9, more - data - 9);
    EXPECT_LE((shown.size() + 1) / 3, 64u) << shown;
    EXPECT_NE(shown.find("ff ff"), std::string::npos) << shown;
    static const std::regex rest(R"( \.\.\. \((\d+) more bytes\)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, rest)) << line.substr(more);
    EXPECT_GT(std::stoul(m[1]), 65000u) << line;
    Outcome o = sink.stop();
    EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
}

// -- empty frames --------------------------------------------------------------------------------

// Megabytes of empty frames hold up no sender, and the counters say how many were skipped.
TEST(SinkAttack, StreamedEmptyFramesAreSkippedCountedAndHoldUpNoOne) {
    Running sink({"-l", "127.0.0.1:0", "-b"});
    const int port = portOnceListening(sink);
    ASSERT_NE(port, 0) << sink.err();
    // A stream of some 5 s, which the honest frames come in the middle of.
    constexpr size_t kBytes = size_t(12) << 20;
    Attack attack(port, 1, hex("00 00"), Then::Stream, kBytes);
    ASSERT_TRUE(attack.awaitConnected(sink));
    pumpFor(sink, 200ms);

    Honest honest;
    EXPECT_TRUE(honest.sendBeside(sink, port, true));
    EXPECT_FALSE(attack.drained()) << "the stream was over before the honest frames were in";

    // Once the whole stream is in, the counters count every empty frame of it.
    const auto deadline = Clock::now() + 60s;
    while (!attack.drained() && Clock::now() < deadline) sink.takeOut(100ms);
    ASSERT_TRUE(attack.drained()) << attack.sent() << " of " << kBytes << " bytes sent";
    static const std::regex skipped(R"((\d+) empty frames skipped)");
    unsigned long counted = 0;
    std::string lastLine;
    for (int asked = 0; asked < 100 && counted < kBytes / 2; ++asked) {
        const size_t before = occurrences(sink.err(), "*** Counters: ");
        kill(sink.pid(), SIGUSR1);
        const auto until = Clock::now() + 5s;
        while (occurrences(sink.err(), "*** Counters: ") == before && Clock::now() < until)
            sink.takeOut(50ms);
        const std::string err = sink.err();
        const size_t at = err.rfind("*** Counters: ");
        if (at == std::string::npos) continue;
        lastLine = err.substr(at, err.find('\n', at) - at);
        std::smatch m;
        if (!std::regex_search(lastLine, m, skipped)) break;
        counted = std::stoul(m[1]);
        if (counted < kBytes / 2) pumpFor(sink, 200ms);
    }
    EXPECT_EQ(counted, kBytes / 2) << lastLine;
    attack.stop();
    Outcome o = sink.stop();
    honest.tally.feedFrames(o.out);
    EXPECT_EQ(honest.tally.errors(), "");
    EXPECT_EQ(o.signal, SIGTERM) << endOf(o);
}

}  // namespace
