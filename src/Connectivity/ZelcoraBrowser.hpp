#pragma once

// Discovery of payment-terminal devices: browses the devices' DNS-SD service
// type, makes a device of each service found, and once the device has
// resolved its address keeps it, one per address, in the list it hands the
// application after every change. A service that goes away is resolved
// again (from what it last resolved to) to learn which address to drop.
//
// Runs on the main queue, like everything of the SDK.

#include <zelcora/ZelcoraDevice.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace zelcora {

class DiscoveredService;
class ServiceBrowser;

class ZelcoraBrowser : public std::enable_shared_from_this<ZelcoraBrowser> {
public:
    using DeviceList = std::vector<std::shared_ptr<ZelcoraDevice>>;
    using DeviceListHandler = std::function<void(const DeviceList&)>;

    static std::shared_ptr<ZelcoraBrowser> create();
    ~ZelcoraBrowser();
    ZelcoraBrowser(const ZelcoraBrowser&) = delete;
    ZelcoraBrowser& operator=(const ZelcoraBrowser&) = delete;

    // Searches for the devices' service; `handler` replaces an earlier one.
    void startBrowsing(DeviceListHandler handler);
    // Ends the search and empties both lists; the handler hears the empty
    // list, then nothing more.
    void stopBrowsing();

    // Devices whose service has not resolved (yet), and the resolved ones.
    const DeviceList& pendingDeviceList() const { return pendingDeviceList_; }
    const DeviceList& finalDeviceList() const { return finalDeviceList_; }

private:
    ZelcoraBrowser();

    using ResolvedStep = void (ZelcoraBrowser::*)(const std::shared_ptr<ZelcoraDevice>&);

    void serviceFound(std::shared_ptr<DiscoveredService> service);
    void serviceRemoved(std::shared_ptr<DiscoveredService> service);
    // Keeps a device for `service` as pending until it resolves, then takes
    // every pending device of its address out and runs `step` on it.
    void track(std::shared_ptr<DiscoveredService> service, ResolvedStep step);
    void addResolved(const std::shared_ptr<ZelcoraDevice>& device);
    void removeResolved(const std::shared_ptr<ZelcoraDevice>& device);
    // Every change of the final list goes through here and is reported.
    void setFinalDeviceList(DeviceList devices);

    DeviceList pendingDeviceList_;
    DeviceList finalDeviceList_;
    std::shared_ptr<ServiceBrowser> browser_;
    DeviceListHandler deviceListHandler_;
};

}  // namespace zelcora
