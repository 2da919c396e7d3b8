#pragma once

// The phone's address as its metadata carries it, for every request, without
// listing every interface and address of the machine each time.
//
// The address is what the interface list gives (ipAddress). PhoneAddress
// reads the list once, and again only after the kernel has said, by a link or
// address event, that something it depends on may have changed. The events
// wait on a routing socket until the next read takes them, so a change that
// the kernel has announced before a read is seen by that read: the answer is
// the one a fresh read of the list would give, at the cost of one look at
// the socket when nothing changed (a wait that does not wait, on an epoll set
// of the socket alone: the cheapest call that tells whether any event waits).
//
// The kernel announces a change as it makes it, but for one kind: an IPv6
// address that it lists before duplicate-address detection has passed and
// announces only afterwards. Until its event comes, a read gives the address
// as it was; the first read after it gives the new one. The window is
//   - for an address added without detection (nodad) or as optimistic: until
//     the kernel's work queue runs its detection step, well under a
//     millisecond on an idle machine, longer on a loaded one;
//   - for an address the kernel makes itself, such as the link-local address
//     of a link that comes up: while the address is tentative, one to two
//     seconds by the kernel's defaults.
// Nothing announces such an address sooner; only listing the interfaces on
// every read would close the window, which is the cost this class avoids.
//
// When the kernel drops events because too many came at once, or in a process
// forked from this one (which would share the socket, each taking events the
// other needs), it hears on a new socket and forgets what it knew of the
// interfaces: the list is read afresh, and later events are judged from there.
// Where no routing socket can be had, or it fails, the list is read on every
// call, as it always was.

#include "Networking/RouteEvents.hpp"
#include "Networking/RouteSocket.hpp"
#include "Utilities/ProcessFork.hpp"

#include <cstdint>
#include <functional>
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
    // Opens the socket that the kernel's link and address events arrive on,
    // which the PhoneAddress then owns. No socket and no error: none is
    // wanted, and the list is read on every call with nothing to tell.
    using EventsOpen = std::function<OpenedRouteSocket()>;

    // Hears the kernel's link and address events in the network namespace of
    // the thread that opens the routing socket (this one, and the one that
    // renews it) and reads the interface list with `read`.
    explicit PhoneAddress(ListRead read);
    // Hears the events of the sockets that `open` gives: now, after the
    // kernel has dropped events, and in a process forked from this one.
    PhoneAddress(EventsOpen open, ListRead read);
    ~PhoneAddress();

    PhoneAddress(const PhoneAddress&) = delete;
    PhoneAddress& operator=(const PhoneAddress&) = delete;

    // The address as the list gives it now. A list that could not be had
    // gives none, and is read again on the next call. Safe from any thread.
    std::optional<std::string> current();

    // Whether it still hears events; if not, it reads the list every time.
    bool hearsEvents() const;

private:
    // A socket of its own, and nothing known of the interfaces but what the
    // list and the events of that socket will say.
    void openEvents();
    void renewEvents();
    void closeEvents();
    void watchEvents();
    // Whether an event, or an error of the socket, may wait on it; until the
    // socket is watched, always.
    bool mayHaveEvents() const;
    // Takes every event that waits; on a failure of the socket, closes it
    // and keeps why, for the console.
    void takeEvents();

    mutable ForkSafeMutex mutex_;
    EventsOpen open_;
    ListRead read_;
    int events_ = -1;
    // An epoll set of events_ alone, looked at before any receive, made
    // after the first receive that found nothing; none where it cannot be
    // had, and every call tries to receive instead.
    int ready_ = -1;
    bool watchTried_ = false;
    std::uint32_t portId_ = 0;
    std::uint64_t forks_ = 0;  // forkCount() when the socket was opened
    InterfaceChanges changes_;
    bool stale_ = true;
    std::optional<std::string> address_;
    std::vector<std::uint8_t> datagram_;
    int untold_ = 0;  // why events stopped being heard, not yet on the console
};

}  // namespace zelcora
