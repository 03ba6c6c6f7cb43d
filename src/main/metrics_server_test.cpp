/*
 * Exercises request parsing and reply building on plain strings, with no socket or thread. replyTo
 * chains requestHeadEnd and metricsReply the way the server's read step does, and the table test
 * compares status lines only. The other test calls metricsReply directly and compares the whole
 * reply byte for byte.
 */
#include "main/metrics_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tapcat {
namespace {

// Takes the place of metricsText; its 8 bytes, line feed included, give the Content-Length
// expected below.
std::string body() {
    return "figures\n";
}

// The status line of the reply to `request`, and the reply's body.
struct Replied {
    std::string status;
    std::string body;
};
Replied replyTo(std::string_view request) {
    const size_t end = requestHeadEnd(request);
    // No HTTP status: it marks a head whose empty line has not come, so that a table row can
    // expect it.
    if (end == std::string_view::npos) return {"incomplete", ""};
    const std::string r = metricsReply(request.substr(0, end), body);
    // The + 4 steps over the CR LF CR LF that ends the headers.
    return {r.substr(0, r.find("\r\n")), r.substr(r.find("\r\n\r\n") + 4)};
}

TEST(MetricsServer, RepliesToEachRequest) {
    const struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metric HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"\x16\x03\x01\x02\x01\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", "incomplete"},
    };
    for (const auto& c : cases) {
        // Names the request when a row fails, as EXPECT_EQ lets the loop go on.
        SCOPED_TRACE(c.request);
        EXPECT_EQ(replyTo(c.request).status, c.status);
    }
}

TEST(MetricsServer, TheReplyCarriesTheFiguresWithTheirTypeAndLength) {
    const std::string r = metricsReply("GET /metrics HTTP/1.1\r\n\r\n", body);
    EXPECT_EQ(r,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 8\r\n"
              "Connection: close\r\n\r\n"
              "figures\n");
}

}  // namespace
}  // namespace tapcat
