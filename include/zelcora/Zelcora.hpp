#pragma once

// The SDK's entry object: the application makes one first. It starts the
// SDK's telemetry and hands out devices, for a known address or found on the
// local network by DNS-SD.

#include <zelcora/ZelcoraDevice.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelcora {

class ZelcoraBrowser;

class Zelcora {
public:
    using DeviceListHandler = std::function<void(const std::vector<std::shared_ptr<ZelcoraDevice>>& devices)>;

    // Starts crash reporting and the analytics logger, once per process.
    Zelcora();
    ~Zelcora();
    Zelcora(const Zelcora&) = delete;
    Zelcora& operator=(const Zelcora&) = delete;

    // A device at a known address, without a name. Nothing is checked: an
    // empty address, or a host name where an IP address was meant, shows
    // only when the device connects (ZelcoraDevice::connect).
    std::shared_ptr<ZelcoraDevice> device(std::string ip, std::uint16_t port);

    // Searches the local network for devices. `handler` receives the whole
    // list of resolved devices, one per address, after every change, on the
    // main queue. Starting again replaces the running search.
    void startDeviceDiscovery(DeviceListHandler handler);

    // Ends the search; `handler` receives an empty list once more.
    void stopDeviceDiscovery();

private:
    std::shared_ptr<ZelcoraBrowser> zelcoraBrowser_;
    // Lets the browser's list callback tell whether this object still exists
    // without owning it.
    std::shared_ptr<Zelcora*> self_;
};

}  // namespace zelcora
