// The listen address: the grammar of the -l text (host:port, brackets, service names), its
// resolution, and the address texts of the listener's log and failure lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tapcat {

// Resolves a host name to its addresses; an empty result means "no such host". Injected so
// that tests never send a lookup off the machine.
using HostResolver = std::function<std::vector<sockaddr_storage>(const std::string& host)>;
// Resolves a service name ("domain") to a TCP port; -1 when unknown.
using ServiceResolver = std::function<int(const std::string& service)>;

HostResolver systemHostResolver();
ServiceResolver systemServiceResolver();

// Where to listen, as resolved from the -l text.
struct ListenTarget {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool wildcard = false;  // empty host: every local address, IPv4 and IPv6 on one socket
    std::string text;       // the resolved address for failure texts (":2222", "[::1]:80")
};

// Parses host:port and resolves it. Failure texts are complete ("listen tcp: address 2222:
// missing port in address").
Result<ListenTarget> resolveListenAddr(const std::string& listenAddr, const HostResolver& hosts,
                                       const ServiceResolver& services);

// "ip:port", with the IP in brackets when it holds a ":" and a zone after "%" in the brackets.
std::string peerText(const sockaddr_storage& peer);

// The port of an IPv4 or IPv6 socket address, and setting it.
int portOf(const sockaddr_storage& address);
void setPort(sockaddr_storage& address, int port);

}  // namespace tapcat
