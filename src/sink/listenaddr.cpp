/*
 * Turns the text of a listen address into a socket address, and socket addresses back into text.
 * resolveListenAddr splits at the last colon, checks the brackets and settles the port before it
 * looks at the host, so a bad port is reported without any host lookup. An empty host becomes the
 * IPv6 any-address, a literal is parsed locally, and only a remaining name goes to the host
 * resolver the caller passed. Nothing is kept between calls.
 */
#include "sink/listenaddr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "text/address.hpp"

namespace tapcat {

namespace {

Error addressError(const std::string& listenAddr, const char* reason) {
    return Error{"listen tcp: address " + listenAddr + ": " + reason};
}

// The length returned by the writer ends the string, not a terminating zero.
std::string addressText(const void* bytes, size_t size) {
    char buf[text::kMaxAddressText];
    size_t n = text::writeAddressText(buf, {static_cast<const char*>(bytes), size});
    return std::string(buf, n);
}

std::string ipText(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return addressText(&in->sin_addr, sizeof in->sin_addr);
    }
    // Any family but AF_INET is read as IPv6, here and in lengthOf, portOf and setPort, so callers
    // must pass one of these two.
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string text = addressText(&in6->sin6_addr, sizeof in6->sin6_addr);
    if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        text += '%';
        // if_indextoname gives null when no interface has this index; the zone is then written as
        // the number.
        text += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                         : std::to_string(in6->sin6_scope_id);
    }
    return text;
}

socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Parses a literal IPv4 or IPv6 address (the latter possibly with a "%zone").
bool parseLiteral(const std::string& host, sockaddr_storage& out) {
    // IPv4 is tried first, then IPv6. On false, out may already hold an address and family (a good
    // IPv6 address with a bad zone), so the caller must overwrite it or drop it.
    out = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::string ip = host;
    std::string zone;
    if (size_t pct = host.find('%'); pct != std::string::npos) {
        ip = host.substr(0, pct);
        zone = host.substr(pct + 1);
    }
    if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) return false;
    in6->sin6_family = AF_INET6;
    if (!zone.empty()) {
        unsigned index = if_nametoindex(zone.c_str());
        if (index == 0) {
            // A zone that names no interface may still be an index: "7" gives scope 7. The whole
            // text must be digits, so "7x" is refused because parsing stops at the x.
            auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
            if (ec != std::errc() || p != zone.data() + zone.size()) return false;
        }
        in6->sin6_scope_id = index;
    }
    return true;
}

}  // namespace

int portOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

// The port must lie in 0 to 65535, since the cast keeps only the low 16 bits. The family must be
// set before the call, as it selects the field.
void setPort(sockaddr_storage& ss, int port) {
    if (ss.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(uint16_t(port));
    } else {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(uint16_t(port));
    }
}

HostResolver systemHostResolver() {
    return [](const std::string& host) {
        std::vector<sockaddr_storage> result;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
        for (addrinfo* a = list; a; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            sockaddr_storage ss{};
            // The family check above leaves only IPv4 and IPv6 addresses, and sockaddr_storage has
            // room for either.
            std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
            result.push_back(ss);
        }
        freeaddrinfo(list);
        return result;
    };
}

ServiceResolver systemServiceResolver() {
    return [](const std::string& service) {
        servent entry{};
        servent* found = nullptr;
        char buf[1024];
        // An unknown service returns 0 with found left null, while a lookup error returns nonzero;
        // both become -1.
        if (getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
            !found) {
            return -1;
        }
        // s_port is an int holding a port in network byte order, hence the narrowing to 16 bits
        // before ntohs.
        return int(ntohs(uint16_t(found->s_port)));
    };
}

Result<ListenTarget> resolveListenAddr(const std::string& listenAddr, const HostResolver& hosts,
                                       const ServiceResolver& services) {
    const std::string& hp = listenAddr;
    // The last colon ends the host, so "::1:2222" leaves the host "::1", whose own colons are
    // refused below: an IPv6 literal with a port needs brackets.
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos) return addressError(hp, "missing port in address");
    std::string host;
    size_t afterOpen = 0, afterClose = 0;
    if (hp[0] == '[') {
        size_t end = hp.find(']');
        if (end == std::string::npos) return addressError(hp, "missing ']' in address");
        if (end + 1 == hp.size()) return addressError(hp, "missing port in address");
        // The closing bracket must stand right before the last colon. In "[::1]:1:2" it is at 4
        // and the last colon at 7; the character at 5 is a colon, so there are too many. In
        // "[::1]x:1" it is an x, so the port counts as missing.
        if (end + 1 != colon) {
            return addressError(
                hp, hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        }
        host = hp.substr(1, end - 1);
        afterOpen = 1;
        afterClose = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            return addressError(hp, "too many colons in address");
        }
    }
    // The offsets step over the bracket pair already matched. Without one both are 0, and a
    // bracket anywhere is refused.
    if (hp.find('[', afterOpen) != std::string::npos) {
        return addressError(hp, "unexpected '[' in address");
    }
    if (hp.find(']', afterClose) != std::string::npos) {
        return addressError(hp, "unexpected ']' in address");
    }
    std::string portText = hp.substr(colon + 1);

    int port = -1;
    bool numeric =
        !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        // By value, not by length: leading zeros are allowed ("0000080" is port 80).
        long value = 0;
        for (char c : portText) {
            value = value * 10 + (c - '0');
            // Checking after each digit also keeps value from overflowing, however long the text
            // is.
            if (value > 65535) return addressError(hp, "invalid port");
        }
        port = int(value);
    } else if (portText.empty()) {
        // Port 0 lets the system choose a free port at bind.
        port = 0;
    } else {
        port = services(portText);
        if (port < 0) return addressError(hp, "unknown port");
    }

    ListenTarget target;
    if (host.empty()) {
        // Only an empty host sets wildcard; "[::]:7" has the same address but goes through the
        // literal branch. The text is built here because peerText would write "[::]:" before the
        // port.
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(uint16_t(port));
        target.wildcard = true;
        target.text = ":" + std::to_string(port);
    } else {
        if (!parseLiteral(host, target.address)) {
            // Brackets are for literals only, so a name inside them is never looked up.
            if (afterOpen) return addressError(hp, "no such host");
            std::vector<sockaddr_storage> found = hosts(host);
            if (found.empty()) return addressError(hp, "no such host");
            // An IPv4 address first, as a plain TCP listener prefers.
            target.address = found.front();
            for (auto& a : found) {
                if (a.ss_family == AF_INET) {
                    target.address = a;
                    break;
                }
            }
        }
        // The port goes in only now, because parsing or choosing an address overwrites the whole
        // structure, and before peerText, which reads it back.
        setPort(target.address, port);
        target.text = peerText(target.address);
    }
    target.length = lengthOf(target.address);
    return target;
}

std::string peerText(const sockaddr_storage& peer) {
    std::string ip = ipText(peer);
    std::string port = std::to_string(portOf(peer));
    // The text decides, not the family: an IPv6 address written without a colon gets no brackets.
    if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
    return ip + ":" + port;
}

}  // namespace tapcat
