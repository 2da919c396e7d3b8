#pragma once

#include <zelcora/Result.hpp>

#include <sys/socket.h>

#include <compare>
#include <cstring>
#include <string>
#include <vector>

namespace zelcora {

// One advertised DNS-SD service. Avahi reports a service once per interface
// and protocol; these three fields are what makes those reports one service.
struct ServiceIdentity {
    std::string name;
    std::string type;
    std::string domain;

    friend auto operator<=>(const ServiceIdentity&, const ServiceIdentity&) = default;
};

// The service's text form, as the console shows it: "Counter._zcterminal._tcp.local".
inline std::string serviceText(const ServiceIdentity& identity) {
    return identity.name + "." + identity.type + "." + identity.domain;
}

// A resolved address in the system's own socket-address layout: a sockaddr_in
// or sockaddr_in6 (family first, port in network byte order), as getnameinfo
// and inet_ntop take it. An IPv6 link-local address carries its interface as
// scope id.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
        return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
    }
};

// What a resolution found: the host that serves the service and its
// addresses, the port inside each; the first address is the one to use.
struct ServiceResolution {
    std::string hostName;
    std::vector<SocketAddress> addresses;
};

// A resolution's outcome: the addresses, or the reason Avahi gave up.
using ResolveResult = Result<ServiceResolution, std::string>;

}  // namespace zelcora
