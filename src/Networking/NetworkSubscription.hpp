#pragma once

// An object's subscriptions to the network events of its connection, under
// a subscriber id of its own, ended when the object goes. The handlers hold
// their object weakly: a publication that finds it gone does nothing.

#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Utils.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelcora {

class NetworkSubscription {
public:
    NetworkSubscription() : id_(newUUIDString()) {}
    ~NetworkSubscription() {
        if (auto net = net_.lock()) net->unsubscribeToNetworkEvents(id_);
    }
    NetworkSubscription(const NetworkSubscription&) = delete;
    NetworkSubscription& operator=(const NetworkSubscription&) = delete;

    // Calls `body(owner, disconnectionReason, logoutReason, metadata)` on each
    // of `events` while `owner` lives. Takes effect on a later turn of the
    // main queue, as every subscription does. Subscribing on another
    // connection ends every subscription on the earlier one.
    template <class Owner, class Body>
    void subscribe(const std::shared_ptr<ZelcoraNetwork>& net, std::vector<NetworkEvent> events,
                   std::weak_ptr<Owner> owner, Body body) {
        if (auto earlier = net_.lock(); earlier && earlier != net) earlier->unsubscribeToNetworkEvents(id_);
        net_ = net;
        net->subscribeToNetworkEvents(
            events, id_,
            [owner = std::move(owner), body = std::move(body)](const auto& disconnection, const auto& logout,
                                                               const auto& metadata) {
                if (auto self = owner.lock()) body(*self, disconnection, logout, metadata);
            });
    }

    const std::string& id() const { return id_; }

private:
    std::string id_;
    std::weak_ptr<ZelcoraNetwork> net_;
};

}  // namespace zelcora
