#pragma once

#include <zelcora/ZelcoraDevice.hpp>

#include <functional>
#include <memory>

namespace zelcora {

class DiscoveredService;

// What only the SDK reads or writes of a device.
template <>
struct internal::Access<ZelcoraDevice> {
    // A device for a service found by discovery; it resolves the service and
    // tells its creation callback whether that gave an address.
    static std::shared_ptr<ZelcoraDevice> discovered(std::shared_ptr<DiscoveredService> service);
    static void setOnCreate(ZelcoraDevice& device, std::function<void(bool isCreated)> onCreate) {
        device.onCreate_ = std::move(onCreate);
    }
    // The connection to the device; null until the device knows where it is.
    static const std::shared_ptr<ZelcoraNetwork>& net(const ZelcoraDevice& device) { return device.net_; }
};

}  // namespace zelcora
