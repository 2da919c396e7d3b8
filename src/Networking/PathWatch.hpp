#pragma once

// Whether the path that one connection to a device takes still holds, decided
// from the kernel's routing events alone (no socket here, so tests feed it
// events).
//
// The path is the connection's local address and the route the kernel chose
// to the device when the watch began (its first answer). It is
//   usable   while the route's interface is up and the local address exists;
//            each change is reported as the new viability;
//   stale    while the local address is gone, or the route to the device now
//            leaves by another interface or source address; becoming stale
//            suggests a reconnect, once until it is no longer stale.
// Any route change makes the watch ask the route again; it asks one question
// at a time and, when routes changed meanwhile, once more after the answer.

#include "Networking/RouteEvents.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>

namespace zelcora {

class PathWatch {
public:
    // What the monitor is to do after an event.
    struct Outcome {
        std::optional<bool> viability;   // the path's new usability, when it changed
        bool suggestReconnect = false;
        bool askRoute = false;           // send the route question numbered `question()`
    };

    explicit PathWatch(const boost::asio::ip::address& localAddress);

    // The first question; the answer sets the path the watch compares against.
    Outcome start();
    Outcome handle(const RouteEvent& event);
    // The question could not be sent; the next route change asks again.
    void questionLost() { awaitingAnswer_ = false; }

    std::uint32_t question() const { return question_; }
    bool isUsable() const { return usable_; }

private:
    Outcome onLink(const LinkChange& change);
    Outcome onAddress(const AddressChange& change);
    Outcome onRouteChange();
    Outcome onAnswer(const RouteAnswer& answer);
    Outcome ask();
    // Fills in what the new state means against the state before.
    Outcome settle(Outcome outcome);

    boost::asio::ip::address local_;
    std::optional<RouteChoice> original_;
    std::optional<RouteChoice> current_;
    bool linkUsable_ = true;
    bool addressPresent_ = true;
    bool usable_ = true;
    bool stale_ = false;
    std::uint32_t question_ = 0;
    bool awaitingAnswer_ = false;
    bool askAgain_ = false;
};

}  // namespace zelcora
