#include "Utilities/PhoneAddress.hpp"

#include "Utilities/Utils.hpp"

#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

namespace zelcora {

namespace {

// The flags by which the interface list chooses an address.
constexpr unsigned addressFlags = IFF_UP | IFF_LOOPBACK;

void noteUnavailable(int error) {
    debugPrint(std::string("Address events unavailable: ") + std::strerror(error) +
               "; the address is read from the interface list for every request.");
}

}  // namespace

std::optional<std::string> ipAddress(const ifaddrs* interfaces) {
    std::optional<std::string> found;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        socklen_t length = 0;
        if (address->sa_family == AF_INET) length = sizeof(sockaddr_in);
        else if (address->sa_family == AF_INET6) length = sizeof(sockaddr_in6);
        else continue;
        std::array<char, NI_MAXHOST> host{};
        if (getnameinfo(address, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        // The last match wins. A link-local address carries its interface's
        // name, which may hold any bytes.
        found = validUtf8(host.data());
    }
    return found;
}

InterfaceListRead readInterfaceList() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    return {.listed = true, .address = ipAddress(list)};
}

bool InterfaceChanges::mayChangeAddress(const RouteEvent& event) {
    if (std::holds_alternative<AddressChange>(event)) return true;
    const auto* link = std::get_if<LinkChange>(&event);
    if (link == nullptr) return false;
    if (link->removed) {
        links_.erase(link->interfaceIndex);
        return true;
    }
    const Link now{link->flags & addressFlags, link->name};
    const auto [known, added] = links_.try_emplace(link->interfaceIndex, now);
    if (added) return true;
    if (known->second == now) return false;
    known->second = now;
    return true;
}

PhoneAddress::PhoneAddress(ListRead read)
    : PhoneAddress([] { return openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR); },
                   std::move(read)) {}

PhoneAddress::PhoneAddress(EventsOpen open, ListRead read) : open_(std::move(open)), read_(std::move(read)) {
    openEvents();
}

PhoneAddress::~PhoneAddress() {
    closeEvents();
}

bool PhoneAddress::hearsEvents() const {
    std::lock_guard lock(mutex_);
    return events_ >= 0;
}

void PhoneAddress::openEvents() {
    const OpenedRouteSocket opened = open_();
    events_ = opened.fd;
    portId_ = opened.portId;
    watchTried_ = false;
    forks_ = forkCount();
    // What it knew of the interfaces came from another socket's events:
    // every interface is news again, and the list is read afresh.
    changes_ = InterfaceChanges();
    stale_ = true;
    // Told at the end of the read, not from inside whatever is being built.
    if (opened.error != 0) untold_ = opened.error;
}

void PhoneAddress::renewEvents() {
    closeEvents();
    openEvents();
}

void PhoneAddress::closeEvents() {
    // Closed, never taken out of the epoll set first: in a forked child the
    // set is the parent's too, and would stop telling the parent its events.
    if (ready_ >= 0) ::close(ready_);
    if (events_ >= 0) ::close(events_);
    ready_ = -1;
    events_ = -1;
}

void PhoneAddress::watchEvents() {
    watchTried_ = true;
    ready_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watched{};
    watched.events = EPOLLIN;  // level-triggered: ready while anything waits
    if (ready_ >= 0 && ::epoll_ctl(ready_, EPOLL_CTL_ADD, events_, &watched) != 0) {
        ::close(ready_);
        ready_ = -1;
    }
}

bool PhoneAddress::mayHaveEvents() const {
    if (ready_ < 0) return true;
    epoll_event event{};
    int found = 0;
    do {
        found = ::epoll_wait(ready_, &event, 1, 0);
    } while (found < 0 && errno == EINTR);
    // A failed look says nothing: the receive finds out.
    return found != 0;
}

std::optional<std::string> PhoneAddress::current() {
    std::optional<std::string> address;
    int untold = 0;
    {
        std::lock_guard lock(mutex_);
        // A forked process shares its parent's socket, and each would take
        // events the other needs: it hears on a socket of its own. Its copy
        // is closed; the parent's stays the parent's.
        if (forks_ != forkCount()) renewEvents();
        // The events first, then the list: a change made after the events
        // were taken shows in the list read now, and again as an event next
        // time.
        takeEvents();
        if (events_ < 0) {
            address = read_().address;
        } else {
            if (stale_) {
                InterfaceListRead read = read_();
                address_ = std::move(read.address);
                stale_ = !read.listed;
            }
            address = address_;
        }
        untold = std::exchange(untold_, 0);
    }
    // Outside the lock: the console's sink is the application's, and may
    // itself build a request, which reads the address.
    if (untold != 0) noteUnavailable(untold);
    return address;
}

void PhoneAddress::takeEvents() {
    if (!mayHaveEvents()) return;
    while (events_ >= 0) {
        switch (readRouteDatagram(events_, datagram_)) {
            case RouteRead::empty:
                // Watched once a receive has shown that the socket can be
                // read: one that cannot fails its first receive, not a look.
                if (!watchTried_) watchEvents();
                return;
            case RouteRead::overflow:
                // What the dropped events said is lost, and what waits behind
                // them describes the interfaces as they were before: start
                // again from a socket that hears only what comes from now on.
                renewEvents();
                break;
            case RouteRead::failed:
                untold_ = errno;
                closeEvents();
                return;
            case RouteRead::datagram:
                // Every event goes through the rule, so that it knows each
                // interface as it is now.
                for (const RouteEvent& event : parseRouteEvents(datagram_, portId_)) {
                    if (changes_.mayChangeAddress(event)) stale_ = true;
                }
                break;
        }
    }
}

}  // namespace zelcora
