// The counters as a scraper reads them: the sink serves them over HTTP on the address of
// TAPCAT_METRICS or on a socket the service manager passes under the name "metrics", and no
// scraper can hold the sink back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.hpp"
#include "main/metrics_server.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

std::string sample() {
    std::ifstream in(sourcePath("examples/sample.tapcat"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

RunOptions withMetrics(const std::string& address) {
    RunOptions options;
    options.env = {"TAPCAT_METRICS=" + address};
    return options;
}

// The port of the metrics, from the line that says where they are served; 0 when none came.
int metricsPort(Running& p) {
    const std::string at = "*** Serving metrics on http://127.0.0.1:";
    if (!p.waitForErr(at)) return 0;
    const std::string err = p.err();
    return std::atoi(err.c_str() + err.find(at) + at.size());
}

// The whole reply to `request`, up to the server's close; empty when the connection failed.
std::string ask(int port, const std::string& request, std::chrono::milliseconds wait = 10s) {
    Client c(port);
    if (!c.connected || !c.send(request)) return "";
    std::string reply = c.received(wait);
    return c.peerClosed ? reply : reply + "\n(not closed)";
}

std::string scrape(int port) {
    return ask(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of the sample `series` (a name with its labels) in a scrape, or "" without one.
std::string valueOf(const std::string& scraped, const std::string& series) {
    const size_t at = scraped.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + series.size() + 2;
    return scraped.substr(from, scraped.find('\n', from) - from);
}

// Scrapes until every series has its value, as the counters move once what was taken is
// written; the last scrape.
std::string scrapeUntil(int port, const std::vector<std::pair<std::string, std::string>>& want) {
    std::string scraped;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        scraped = ask(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
        bool all = true;
        for (const auto& [series, value] : want) all = all && valueOf(scraped, series) == value;
        if (all) break;
        std::this_thread::sleep_for(50ms);
    }
    return scraped;
}

TEST(Metrics, TheSinkServesItsCounters) {
    const std::string stream = sample();
    const std::string bad = hex("00 00 00 02 ff ff");  // an empty frame, then one that fails
    const int port = freePort();
    Running sink({"-l", "127.0.0.1:" + std::to_string(port)}, withMetrics("127.0.0.1:0"));
    const int metrics = metricsPort(sink);
    ASSERT_NE(metrics, 0) << sink.err();
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    // The sender of the bad frame stays connected: its connection is ended by the sink alone.
    Client broken(port);
    {
        Client good(port);
        ASSERT_TRUE(good.send(stream));
        ASSERT_TRUE(broken.send(bad));
        ASSERT_TRUE(sink.waitForErr("*** Closed connection from")) << sink.err();
    }
    ASSERT_TRUE(sink.waitForOutLines(24)) << sink.err();
    const std::string scraped =
        scrapeUntil(metrics, {{"tapcat_documents_written_total", "24"},
                              {"tapcat_connections_open", "0"},
                              {"tapcat_connections_closed_total{reason=\"sender_ended\"}", "1"}});
    EXPECT_EQ(scraped.substr(0, scraped.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(scraped.size() - scraped.find("\r\n\r\n") - 4) +
                  "\r\nConnection: close\r\n\r\n");
    const std::pair<std::string, std::string> expected[] = {
        {"tapcat_documents_written_total", "24"},
        {"tapcat_input_bytes_total", std::to_string(stream.size() + bad.size() - 2)},
        {"tapcat_output_bytes_total", std::to_string(sink.out().size())},
        {"tapcat_connections_accepted_total", "2"},
        {"tapcat_connections_open", "0"},
        {"tapcat_connections_closed_total{reason=\"sender_ended\"}", "1"},
        {"tapcat_connections_closed_total{reason=\"bad_frame\"}", "1"},
        {"tapcat_connections_closed_total{reason=\"incomplete_frame\"}", "0"},
        {"tapcat_connections_closed_total{reason=\"make_room\"}", "0"},
        {"tapcat_empty_frames_total", "1"},
        {"tapcat_output_paused", "0"},
    };
    for (const auto& [series, value] : expected)
        EXPECT_EQ(valueOf(scraped, series), value) << series;
    // Started a moment ago.
    const double started = std::atof(valueOf(scraped, "process_start_time_seconds").c_str());
    const double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    EXPECT_LT(std::fabs(now - started), 120.0) << scraped;
    // Any other path is not found; every reply ends its connection.
    EXPECT_EQ(ask(metrics, "GET / HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    // A request longer than any scraper's is refused once it passes the bound, not read on.
    const std::string large =
        "GET /metrics HTTP/1.1\r\nX: " + std::string(tapcat::kMetricsRequestBytes, 'x') +
        "\r\n\r\n";
    EXPECT_EQ(ask(metrics, large).substr(0, 13), "HTTP/1.1 431 ");
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

// More closing lines than the log takes: the lines left out are counted as the log says them.
TEST(Metrics, LogLinesLeftOutAreCounted) {
    const int port = freePort();
    Running sink({"-l", "127.0.0.1:" + std::to_string(port)}, withMetrics("127.0.0.1:0"));
    const int metrics = metricsPort(sink);
    ASSERT_NE(metrics, 0) << sink.err();
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    // Each connection is closed for its bad frame, with a line, well beyond the burst of them.
    constexpr int kSenders = 300;
    std::vector<std::unique_ptr<Client>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(senders.back()->send(hex("00 02 ff ff")));
    }
    std::string scraped = scrapeUntil(
        metrics,
        {{"tapcat_connections_closed_total{reason=\"bad_frame\"}", std::to_string(kSenders)}});
    // The log says what it left out within a second or so of leaving it out.
    const std::string said = "*** Left out ";
    uint64_t logged = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string err = sink.err();
        logged = 0;
        for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) {
            logged += std::strtoull(err.c_str() + at + said.size(), nullptr, 10);
        }
        scraped = scrape(metrics);
        if (logged > 0 &&
            valueOf(scraped, "tapcat_log_lines_left_out_total") == std::to_string(logged))
            break;
        sink.waitForErr("never", 100ms);
    }
    EXPECT_GT(logged, 0u) << stripLogDates(sink.err());
    EXPECT_EQ(valueOf(scraped, "tapcat_log_lines_left_out_total"), std::to_string(logged))
        << scraped;
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

// Scrapers that take every connection the metrics may hold, sending nothing or never reading
// their reply, hold back neither the sink nor, once their time is up, a scraper after them.
TEST(Metrics, ScrapersThatStallHoldNothingBack) {
    const std::string stream = sample();
    const int port = freePort();
    Running sink({"-l", "127.0.0.1:" + std::to_string(port), "-L"}, withMetrics("127.0.0.1:0"));
    const int metrics = metricsPort(sink);
    ASSERT_NE(metrics, 0) << sink.err();
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    // Silent ones first, which hold their places until their time is up; then some that
    // never read.
    std::vector<std::unique_ptr<Client>> stalled;
    for (size_t i = 0; i < tapcat::kMetricsConnections + 4; ++i) {
        auto c = std::make_unique<Client>(metrics);
        ASSERT_TRUE(c->connected);
        if (i >= tapcat::kMetricsConnections) {
            // The smallest receive buffer, and a request whose reply it never reads.
            int small = 1;
            setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_TRUE(c->send("GET /metrics HTTP/1.1\r\n\r\n"));
        }
        stalled.push_back(std::move(c));
    }
    const auto start = std::chrono::steady_clock::now();
    size_t lines = 0;
    for (int round = 0; round < 5; ++round) {
        Client sender(port);
        ASSERT_TRUE(sender.send(stream));
        lines += 24;
        ASSERT_TRUE(sink.waitForOutLines(lines)) << sink.err();
    }
    // Whatever waits behind the stalled ones is answered once their time is up.
    const std::string scraped =
        ask(metrics, "GET /metrics HTTP/1.1\r\n\r\n", std::chrono::milliseconds(60s));
    EXPECT_EQ(valueOf(scraped, "tapcat_documents_written_total"), std::to_string(lines)) << scraped;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

// The output paused for a file at its size limit: the gauge says so while it lasts, the pause
// is counted, and so is its time once it ends.
TEST(Metrics, APauseOfTheOutputIsSeenWhileItLasts) {
    char name[] = "/tmp/tapcat-metrics.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string out = std::string(name) + "/out";
    RunOptions limited = withMetrics("127.0.0.1:0");
    limited.wrapper = {"prlimit", "--fsize=4500:unlimited"};
    limited.stdoutPath = out;
    const int port = freePort();
    Running sink({"-b", "-l", "127.0.0.1:" + std::to_string(port)}, limited);
    const int metrics = metricsPort(sink);
    ASSERT_NE(metrics, 0) << sink.err();
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    Client sender(port);
    std::string frames;
    for (int n = 0; n < 11; ++n) frames += frame(std::string(998, char('a' + n)));
    ASSERT_TRUE(sender.send(frames));
    ASSERT_TRUE(sink.waitForErr("*** Output paused")) << sink.err();
    std::string scraped = scrapeUntil(metrics, {{"tapcat_output_paused", "1"}});
    EXPECT_EQ(valueOf(scraped, "tapcat_output_paused"), "1") << scraped;
    EXPECT_EQ(valueOf(scraped, "tapcat_output_pauses_total"), "1") << scraped;
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(sink.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(sink.waitForErr("*** Output resumed", 20s)) << sink.err();
    scraped = scrapeUntil(metrics, {{"tapcat_frames_written_total", "11"}});
    EXPECT_EQ(valueOf(scraped, "tapcat_frames_written_total"), "11") << scraped;
    EXPECT_EQ(valueOf(scraped, "tapcat_output_paused"), "0") << scraped;
    EXPECT_EQ(valueOf(scraped, "tapcat_output_pauses_total"), "1") << scraped;
    // It waited a second at least before its retry went through.
    EXPECT_GE(std::atof(valueOf(scraped, "tapcat_output_paused_seconds_total").c_str()), 0.9)
        << scraped;
    EXPECT_EQ(sink.stop().signal, SIGTERM);
    std::filesystem::remove_all(name);
}

TEST(Metrics, ASocketPassedUnderTheNameMetricsServesThem) {
    if (system("command -v systemd-socket-activate >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    const int metrics = freePort(), port = freePort();
    RunOptions passed;
    // The metrics socket first, the sink's second: each is told by its name, not its place.
    passed.wrapper = {"systemd-socket-activate",
                      "-l",
                      "127.0.0.1:" + std::to_string(metrics),
                      "-l",
                      "127.0.0.1:" + std::to_string(port),
                      "--fdname=metrics:sink"};
    Running sink({"-l", ":2222"}, passed);
    ASSERT_TRUE(sink.waitForErr("Listening on 127.0.0.1:" + std::to_string(port))) << sink.err();
    const std::string stream = sample();
    {
        Client sender(port);
        ASSERT_TRUE(sender.connected);
        ASSERT_TRUE(sender.send(stream));
        ASSERT_TRUE(sink.waitForOutLines(24)) << sink.err();
    }
    const std::string scraped = scrapeUntil(metrics, {{"tapcat_documents_written_total", "24"}});
    EXPECT_EQ(valueOf(scraped, "tapcat_documents_written_total"), "24") << scraped;
    // The sink listens on its own socket alone, which the -l text names.
    const std::string err = stripLogDates(sink.err());
    EXPECT_NE(err.find("*** Serving metrics on http://127.0.0.1:" + std::to_string(metrics) +
                       "/metrics (passed by the service manager)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(occurrences(err, "*** Listening on "), 1u) << err;
    EXPECT_NE(err.find("*** Listening on :2222\n"), std::string::npos) << err;
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

TEST(Metrics, AnAddressThatCannotServeEndsTheProgramAtItsStart) {
    // A value that is no address: refused before anything is done, as a mistyped command line.
    for (const char* value : {"9471", "127.0.0.1:no-such-port", "[::1:9471", "127.0.0.1:99999"}) {
        SCOPED_TRACE(value);
        Outcome o = run({"-l", "127.0.0.1:0"}, "", withMetrics(value));
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.find("invalid value \"" + std::string(value) + "\" for TAPCAT_METRICS: "),
                  0u)
            << o.err;
        EXPECT_EQ(o.err.find("*** "), std::string::npos) << o.err;
    }
    // An address taken already: a failure to listen, as the sink's own.
    Running first({"-l", "127.0.0.1:0"}, withMetrics("127.0.0.1:0"));
    const int taken = metricsPort(first);
    ASSERT_NE(taken, 0) << first.err();
    const std::string at = "127.0.0.1:" + std::to_string(taken);
    Outcome o = run({"-l", "127.0.0.1:0"}, "", withMetrics(at));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(
        stripLogDates(o.err).find("metrics: listen tcp " + at + ": bind: address already in use\n"),
        std::string::npos)
        << o.err;
}

}  // namespace
