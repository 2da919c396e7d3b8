#include "Utilities/PhoneAddress.hpp"

#include "Networking/RouteSocket.hpp"
#include "Utilities/Utils.hpp"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

namespace zelcora {

namespace {

// The flags by which the interface list chooses an address.
constexpr unsigned addressFlags = IFF_UP | IFF_LOOPBACK;

void noteUnavailable(int error) {
    debugPrint(std::string("Address events unavailable: ") + std::strerror(error) +
               "; the address is read from the interface list for every request.");
}

int openEvents(std::uint32_t& portId) {
    const OpenedRouteSocket opened = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (opened.fd < 0) noteUnavailable(opened.error);
    portId = opened.portId;
    return opened.fd;
}

}  // namespace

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

PhoneAddress::PhoneAddress(ListRead read) : events_(-1), portId_(0), read_(std::move(read)) {
    events_ = openEvents(portId_);
}

PhoneAddress::PhoneAddress(int events, std::uint32_t portId, ListRead read)
    : events_(events), portId_(portId), read_(std::move(read)) {}

PhoneAddress::~PhoneAddress() {
    if (events_ >= 0) ::close(events_);
}

bool PhoneAddress::hearsEvents() const {
    std::lock_guard lock(mutex_);
    return events_ >= 0;
}

std::optional<std::string> PhoneAddress::current() {
    std::lock_guard lock(mutex_);
    // The events first, then the list: a change made after the events were
    // taken shows in the list read now, and again as an event next time.
    takeEvents();
    if (events_ < 0) return read_();
    if (stale_) {
        address_ = read_();
        stale_ = false;
    }
    return address_;
}

void PhoneAddress::takeEvents() {
    while (events_ >= 0) {
        switch (readRouteDatagram(events_, datagram_)) {
            case RouteRead::empty: return;
            case RouteRead::overflow:
                // What the dropped events said is lost: read the list anew.
                stale_ = true;
                break;
            case RouteRead::failed:
                noteUnavailable(errno);
                ::close(events_);
                events_ = -1;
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
