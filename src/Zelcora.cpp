/*
 * Zelcora is the SDK's entry object. Constructing it initializes analytics and logging, and
 * device() makes a device for a known address. Discovery runs through a ZelcoraBrowser it owns.
 * self_ holds a pointer to this object, and the browser's callback keeps only a weak copy, so a
 * report arriving after this object is destroyed sees it expired and is dropped. Each report goes
 * to the handler first and is then logged with each device's address, port and name.
 */
#include <zelcora/Zelcora.hpp>

#include "Connectivity/ZelcoraBrowser.hpp"
#include "Logging/Analytics.hpp"
#include "Logging/Logging.hpp"
#include "Logging/PropertyBuilders.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

// Computed once, so log entries carry the bare file name rather than the build path.
const std::string sourceFile = fileName(__FILE__);

}  // namespace

Zelcora::Zelcora() : self_(std::make_shared<Zelcora*>(this)) {
    Analytics::shared().initialize();
    Logging::logger().initialize();
}

Zelcora::~Zelcora() { debugPrint("Zelcora deinit"); }

std::shared_ptr<ZelcoraDevice> Zelcora::device(std::string ip, std::uint16_t port) {
    return ZelcoraDevice::create(std::move(ip), port, std::nullopt);
}

// Calling this while discovery runs replaces the browser rather than adding a second one.
void Zelcora::startDeviceDiscovery(DeviceListHandler handler) {
    // An earlier search ends with its browser, without a last report.
    zelcoraBrowser_ = ZelcoraBrowser::create();
    zelcoraBrowser_->startBrowsing(
        [entry = std::weak_ptr<Zelcora*>(self_), handler = std::move(handler)](const ZelcoraBrowser::DeviceList& devices) {
            if (entry.expired()) return;
            callBack(handler, devices);
            std::vector<DeviceSnapshot> snapshots;
            for (const auto& device : devices) {
                snapshots.push_back(DeviceSnapshot{device->info().ip, device->info().port, device->info().name});
            }
            Properties properties = Logging::logger().info();
            add(properties, deviceListDict(snapshots));
            Logging::logger().log(constants::deviceDiscoveryStarted,
                                  loggerDict(std::move(properties), sourceFile, "startDeviceDiscovery(handler:)", __LINE__));
        });
}

void Zelcora::stopDeviceDiscovery() {
    Logging::logger().log(constants::deviceDiscoveryStopped,
                          Logging::loggerDict(sourceFile, "stopDeviceDiscovery()", __LINE__));
    // Taken out first: the last report may start discovery again, or release
    // this object, while the browser that makes it is still stopping.
    if (auto browser = std::move(zelcoraBrowser_)) browser->stopBrowsing();
}

}  // namespace zelcora
