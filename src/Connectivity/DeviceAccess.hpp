#pragma once

#include "Connectivity/ServiceDiscovery.hpp"
#include "Networking/Timers.hpp"
#include "Networking/WebSocketTransport.hpp"

#include <zelcora/ZelcoraDevice.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelcora {

// What only the SDK reads or writes of a device.
template <>
struct internal::Access<ZelcoraDevice> {
    // A device at a known address whose connection opens its WebSocket with
    // `factory` and takes its time from `timers`: tests drive it with a
    // scripted client and a hand-moved clock.
    static std::shared_ptr<ZelcoraDevice> create(std::string ip, std::uint16_t port, std::optional<std::string> name,
                                                 WebSocketFactory factory, TimerSource& timers);
    // A device for a service found by discovery; it resolves the service and
    // tells its creation callback whether that gave an address.
    static std::shared_ptr<ZelcoraDevice> discovered(std::shared_ptr<DiscoveredService> service);
    // What the device does with each result of resolving `service`: the
    // first usable one makes it ready, and every later one makes it anew on
    // the new address.
    static void resolved(ZelcoraDevice& device, const ServiceIdentity& service, const ResolveResult& result);
    static void setOnCreate(ZelcoraDevice& device, std::function<void(bool isCreated)> onCreate) {
        device.onCreate_ = std::move(onCreate);
    }
    // The connection to the device; null until the device knows where it is.
    static const std::shared_ptr<ZelcoraNetwork>& net(const ZelcoraDevice& device) { return device.net_; }
};

}  // namespace zelcora
