/*
 * Tests that resolvedAddress turns a ServiceResolution into an IP and port by looking only at the
 * first socket address in its list. The helpers build each SocketAddress by writing an IPv4, IPv6
 * or Unix-domain sockaddr into its storage and setting length to that struct's size. The
 * table-driven test then compares each case's result with the expected optional.
 */
#include "Connectivity/ResolvedAddress.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace zelcora {
namespace {

SocketAddress ipv4(const char* text, std::uint16_t port) {
    SocketAddress address;
    auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    address.length = sizeof(sockaddr_in);
    return address;
}

SocketAddress ipv6(const char* text, std::uint16_t port) {
    SocketAddress address;
    auto& in = reinterpret_cast<sockaddr_in6&>(address.storage);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in.sin6_addr);
    address.length = sizeof(sockaddr_in6);
    return address;
}

// The family is neither AF_INET nor AF_INET6, so a list that starts with this address gives
// nullopt.
SocketAddress local() {
    SocketAddress address;
    auto& un = reinterpret_cast<sockaddr_un&>(address.storage);
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, "/tmp/x");
    address.length = sizeof(sockaddr_un);
    return address;
}

TEST(ResolvedAddress, TakesTheFirstAddressOnly) {
    struct Case {
        const char* name;
        std::vector<SocketAddress> addresses;
        std::optional<IpAndPort> expected;
    };
    const std::vector<Case> cases{
        {"IPv4", {ipv4("192.168.1.20", 8080)}, IpAndPort{"192.168.1.20", 8080}},
        {"IPv6 first", {ipv6("fe80::1", 443), ipv4("10.0.0.1", 80)}, IpAndPort{"fe80::1", 443}},
        {"IPv4 first", {ipv4("10.0.0.1", 80), ipv6("fe80::1", 443)}, IpAndPort{"10.0.0.1", 80}},
        {"no address", {}, std::nullopt},
        // A usable address later in the list is not tried.
        {"neither IPv4 nor IPv6 first", {local(), ipv4("10.0.0.1", 80)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE puts the case's name on any failure inside this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolvedAddress(ServiceResolution{"host.local", c.addresses}), c.expected);
    }
}

}  // namespace
}  // namespace zelcora
