#include "Connectivity/ZelcoraBrowser.hpp"

#include "Connectivity/DeviceAccess.hpp"
#include "Connectivity/ServiceDiscovery.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <algorithm>

namespace zelcora {

namespace {

bool hasAddress(const std::shared_ptr<ZelcoraDevice>& device, std::string_view ip) { return device->info().ip == ip; }

}  // namespace

std::shared_ptr<ZelcoraBrowser> ZelcoraBrowser::create() {
    return std::shared_ptr<ZelcoraBrowser>(new ZelcoraBrowser());
}

ZelcoraBrowser::ZelcoraBrowser() : browser_(ServiceBrowser::create()) {}

// Releasing the service browser ends its reports; the devices go with the lists.
ZelcoraBrowser::~ZelcoraBrowser() = default;

void ZelcoraBrowser::startBrowsing(DeviceListHandler handler) {
    deviceListHandler_ = std::move(handler);
    const std::weak_ptr<ZelcoraBrowser> weak = weak_from_this();
    browser_->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                    {[weak](const std::shared_ptr<DiscoveredService>& service) {
                         if (auto self = weak.lock()) self->serviceFound(service);
                     },
                     [weak](const std::shared_ptr<DiscoveredService>& service) {
                         if (auto self = weak.lock()) self->serviceRemoved(service);
                     }});
    debugPrint("Browser will search...");
}

void ZelcoraBrowser::stopBrowsing() {
    browser_->stop();
    debugPrint("NetServiceBrowser did stop search");
    pendingDeviceList_.clear();
    setFinalDeviceList({});
    deviceListHandler_ = nullptr;
}

void ZelcoraBrowser::serviceFound(std::shared_ptr<DiscoveredService> service) {
    const ServiceIdentity identity = service->identity();
    track(std::move(service), &ZelcoraBrowser::addResolved);
    debugPrint("Did set service: " + serviceText(identity));
}

void ZelcoraBrowser::serviceRemoved(std::shared_ptr<DiscoveredService> service) {
    // The device made here only learns the gone service's address.
    track(std::move(service), &ZelcoraBrowser::removeResolved);
}

void ZelcoraBrowser::track(std::shared_ptr<DiscoveredService> service, ResolvedStep step) {
    auto device = internal::Access<ZelcoraDevice>::discovered(std::move(service));
    // Neither the browser nor the device is kept alive by the other's callback.
    internal::Access<ZelcoraDevice>::setOnCreate(*device, [browser = weak_from_this(), weakDevice = std::weak_ptr(device),
                                                           step](bool isCreated) {
        auto self = browser.lock();
        auto device = weakDevice.lock();
        if (!self || !device || !isCreated) return;
        const std::string ip = device->info().ip;
        std::erase_if(self->pendingDeviceList_, [&](const auto& d) { return hasAddress(d, ip); });
        ((*self).*step)(device);
    });
    pendingDeviceList_.push_back(std::move(device));
}

void ZelcoraBrowser::addResolved(const std::shared_ptr<ZelcoraDevice>& device) {
    const std::string& ip = device->info().ip;
    // One device per address: the first to resolve stays.
    if (std::any_of(finalDeviceList_.begin(), finalDeviceList_.end(), [&](const auto& d) { return hasAddress(d, ip); }))
        return;
    DeviceList devices = finalDeviceList_;
    devices.push_back(device);
    setFinalDeviceList(std::move(devices));
}

void ZelcoraBrowser::removeResolved(const std::shared_ptr<ZelcoraDevice>& device) {
    DeviceList devices = finalDeviceList_;
    std::erase_if(devices, [&](const auto& d) { return hasAddress(d, device->info().ip); });
    // Reported even when that address was not listed.
    setFinalDeviceList(std::move(devices));
}

void ZelcoraBrowser::setFinalDeviceList(DeviceList devices) {
    finalDeviceList_ = std::move(devices);
    // A copy of the list: the handler may start or stop discovery, which changes it.
    callBack(deviceListHandler_, DeviceList(finalDeviceList_));
}

}  // namespace zelcora
