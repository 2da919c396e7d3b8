#pragma once

// The kernel's routing notifications (rtnetlink), as far as the path to a
// device is concerned: interfaces, local addresses, routes, and the answer to
// one question, "by which interface and source address does the route to this
// address leave?". Parsing and the question's bytes only; RouteSocket reads
// them.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zelcora {

// Where the route to an address leaves the phone.
struct RouteChoice {
    int interfaceIndex = 0;
    std::optional<boost::asio::ip::address> source;
    bool operator==(const RouteChoice&) const = default;
};

// An interface changed, or went away. `usable`: up with a carrier. `flags`
// are the interface's IFF_* flags and `name` its name, when the kernel sent
// one.
struct LinkChange {
    int interfaceIndex = 0;
    bool usable = false;
    bool removed = false;
    unsigned flags = 0;
    std::string name;
};

// A local address was added or removed.
struct AddressChange {
    int interfaceIndex = 0;
    boost::asio::ip::address address;
    bool removed = false;
};

// Some route was added or removed: the route to the device may be another now.
struct RouteChange {};

// The answer to the route question numbered `sequence`; no choice when the
// kernel has no route.
struct RouteAnswer {
    std::uint32_t sequence = 0;
    std::optional<RouteChoice> choice;
};

using RouteEvent = std::variant<LinkChange, AddressChange, RouteChange, RouteAnswer>;

// The events in one datagram read from a routing socket whose port id is
// `portId`: messages addressed to that port are answers, the others
// notifications. Malformed or unknown messages are skipped.
std::vector<RouteEvent> parseRouteEvents(std::span<const std::uint8_t> datagram, std::uint32_t portId);

// The request that asks which route `destination` takes, numbered `sequence`.
std::string routeQuestion(const boost::asio::ip::address& destination, std::uint32_t sequence);

// `address` without an IPv6 scope: the kernel's notifications carry none.
boost::asio::ip::address withoutScope(const boost::asio::ip::address& address);

}  // namespace zelcora
