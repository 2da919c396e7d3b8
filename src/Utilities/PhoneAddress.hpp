#pragma once

// The phone's address as its metadata carries it, for every request, without
// listing every interface and address of the machine each time.
//
// The address is what the interface list gives (ipAddress). PhoneAddress
// reads the list once, and again only after the kernel has said, by a link or
// address event, that something it depends on may have changed. The events
// wait on a routing socket until the next read takes them, so a change that
// the kernel has made before a read is always seen by that read: the answer
// is the one a fresh read of the list would give, at the cost of one
// non-blocking receive when nothing changed. Where no routing socket can be
// had, or it fails, the list is read on every call, as it always was.

#include "Networking/RouteEvents.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct ifaddrs;

namespace zelcora {

// The phone's address among the listed interfaces: the last entry that is up,
// not loopback and has an IPv4 or IPv6 address, as numeric text.
std::optional<std::string> ipAddress(const ifaddrs* interfaces);

// A read of the system's interface list: whether the list could be had, and
// the phone's address in it, if any.
struct InterfaceListRead {
    bool listed = false;
    std::optional<std::string> address;
};
InterfaceListRead readInterfaceList();

// Which of the kernel's events may change what the interface list gives as
// the phone's address (no I/O here, so tests feed it events). The address is
// the last entry of an interface that is up and not loopback; a link-local
// IPv6 address carries its interface's name. So:
//   an address added or removed                               may change it;
//   an interface first heard of, removed, renamed, or changed
//   in whether it is up or loopback                           may change it;
//   an interface's other news (carrier, statistics, wireless
//   events) and route changes                                 do not.
class InterfaceChanges {
public:
    bool mayChangeAddress(const RouteEvent& event);

private:
    struct Link {
        unsigned flags = 0;  // only the flags the address depends on
        std::string name;
        bool operator==(const Link&) const = default;
    };
    std::unordered_map<int, Link> links_;
};

class PhoneAddress {
public:
    using ListRead = std::function<InterfaceListRead()>;

    // Hears the kernel's link and address events in the calling thread's
    // network namespace and reads the interface list with `read`.
    explicit PhoneAddress(ListRead read);
    // Hears the routing datagrams that arrive on `events`, a socket that it
    // takes over and closes, numbered `portId` by the kernel. With -1 it hears
    // nothing and reads the list on every call.
    PhoneAddress(int events, std::uint32_t portId, ListRead read);
    ~PhoneAddress();

    PhoneAddress(const PhoneAddress&) = delete;
    PhoneAddress& operator=(const PhoneAddress&) = delete;

    // The address as the list gives it now. A list that could not be had
    // gives none, and is read again on the next call. Safe from any thread.
    std::optional<std::string> current();

    // Whether it still hears events; if not, it reads the list every time.
    bool hearsEvents() const;

private:
    // Takes every event that waits; on a failure of the socket, closes it
    // and keeps why, for the console.
    void takeEvents();

    mutable std::mutex mutex_;
    int events_;
    std::uint32_t portId_;
    ListRead read_;
    InterfaceChanges changes_;
    bool stale_ = true;
    std::optional<std::string> address_;
    std::vector<std::uint8_t> datagram_;
    int untold_ = 0;  // why events stopped being heard, not yet on the console
};

}  // namespace zelcora
