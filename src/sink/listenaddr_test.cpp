/*
 * Checks the listen address grammar and the address texts without asking the system's resolvers.
 * Two tables drive resolveListenAddr through refused and accepted texts, with fake resolvers that
 * know one host and one service. The last test feeds peerText addresses built by v4 and v6.
 */
#include "sink/listenaddr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>

namespace tapcat {
namespace {

// The port stays 0; a caller that needs one writes it afterwards.
sockaddr_storage v4(const char* ip) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &in->sin_addr);
    return ss;
}

sockaddr_storage v6(const char* ip, int port = 0, unsigned scope = 0) {
    sockaddr_storage ss{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    in6->sin6_scope_id = scope;
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    return ss;
}

// Knows one host and one service, and never asks anyone else.
HostResolver fakeHosts() {
    return [](const std::string& host) {
        std::vector<sockaddr_storage> found;
        if (host == "sink.test") {
            // The IPv6 address comes first on purpose: taking simply the first result would fail
            // the "sink.test:9" case, which expects 127.0.0.9.
            found.push_back(v6("::1"));
            found.push_back(v4("127.0.0.9"));
        }
        return found;
    };
}
ServiceResolver fakeServices() {
    return [](const std::string& name) { return name == "dnslog" ? 5353 : -1; };
}

// Each row expects the complete message. The two 65536 rows show that the limit goes by value,
// with or without leading zeros.
TEST(ResolveListenAddr, FailureTexts) {
    struct Case {
        const char* addr;
        const char* text;
    } cases[] = {
        {"2222", "listen tcp: address 2222: missing port in address"},
        {"a:b:2222", "listen tcp: address a:b:2222: too many colons in address"},
        {"::1:2222", "listen tcp: address ::1:2222: too many colons in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]x:1", "listen tcp: address [::1]x:1: missing port in address"},
        {"[::1]:1:2", "listen tcp: address [::1]:1:2: too many colons in address"},
        {"[::1:2", "listen tcp: address [::1:2: missing ']' in address"},
        {":nosuchservice", "listen tcp: address :nosuchservice: unknown port"},
        {"nowhere.test:1", "listen tcp: address nowhere.test:1: no such host"},
        {":65536", "listen tcp: address :65536: invalid port"},
        {":000000065536", "listen tcp: address :000000065536: invalid port"},
    };
    for (const auto& c : cases) {
        Result<ListenTarget> r = resolveListenAddr(c.addr, fakeHosts(), fakeServices());
        // ASSERT ends the test here, so the error is not read from a result that succeeded.
        ASSERT_FALSE(r.ok()) << c.addr;
        EXPECT_EQ(r.error().text, c.text);
    }
}

// The expected texts carry the resolved port: "dnslog" turns into 5353, and a missing number into
// 0.
TEST(ResolveListenAddr, HostForms) {
    struct Case {
        const char* addr;
        bool wildcard;
        const char* text;
    } cases[] = {
        {":2222", true, ":2222"},
        {":0", true, ":0"},
        {":", true, ":0"},
        {":dnslog", true, ":5353"},
        {":0000000080", true, ":80"},
        {"127.0.0.1:80", false, "127.0.0.1:80"},
        {"[::1]:dnslog", false, "[::1]:5353"},
        {"[::]:7", false, "[::]:7"},
        {"sink.test:9", false, "127.0.0.9:9"},  // an IPv4 address is preferred
    };
    for (const auto& c : cases) {
        Result<ListenTarget> r = resolveListenAddr(c.addr, fakeHosts(), fakeServices());
        ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().text;
        EXPECT_EQ(r->wildcard, c.wildcard) << c.addr;
        EXPECT_EQ(r->text, c.text);
        // For a wildcard, peerText gives "[::]:2222"; dropping the 5 characters of "[::]:" and
        // putting ":" in front gives ":2222", the same as the target's text. Other rows must match
        // peerText unchanged.
        EXPECT_EQ(r->text,
                  (c.wildcard ? ":" : "") + peerText(r->address).substr(c.wildcard ? 5 : 0))
            << "the socket address must carry the port too";
    }
}

TEST(PeerText, AddressLeafTextWithPortAndZone) {
    sockaddr_storage a = v4("192.0.2.7");
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(40112);
    EXPECT_EQ(peerText(a), "192.0.2.7:40112");
    // An IPv4-mapped address is expected in plain dotted form, and so without brackets.
    EXPECT_EQ(peerText(v6("::ffff:192.0.2.7", 40112)), "192.0.2.7:40112");
    EXPECT_EQ(peerText(v6("2001:db8::7", 40112)), "[2001:db8::7]:40112");
    // Scope 1 must be the interface named lo on the machine that runs the test.
    EXPECT_EQ(peerText(v6("fe80::1", 1, 1)), "[fe80::1%lo]:1");
    EXPECT_EQ(peerText(v6("::102:304", 5)), "[::102:304]:5");
}

}  // namespace
}  // namespace tapcat
