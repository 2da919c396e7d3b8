#include <zelcora/ZelcoraDevice.hpp>

#include "Logging/Logging.hpp"
#include "Logging/PropertyBuilders.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

using NetworkEvent = ZelcoraNetwork::NetworkEvent;

const std::string sourceFile = fileName(__FILE__);

void record(std::string_view event, std::string_view function, std::int64_t line) {
    Logging::logger().log(event, Logging::loggerDict(sourceFile, function, line));
}

// The base properties with one reason added, as the logout and disconnect
// events carry them.
Properties propertiesWithReason(std::string_view key, const std::string& reason, std::int64_t line) {
    Properties properties = Logging::logger().info();
    properties.insert_or_assign(std::string(key), reason);
    return loggerDict(std::move(properties), sourceFile, "setupCallbacks()", line);
}

std::string describe(const DeviceStatus& status) {
    std::string text = "DeviceStatus(appStatus: ";
    text += status.appStatus ? std::string(rawValue(*status.appStatus)) : "nil";
    text += ", deviceRequirement: ";
    text += status.deviceRequirement ? std::string(rawValue(status.deviceRequirement->value())) : "nil";
    text += ", batteryInfo: ";
    if (status.batteryInfo) {
        text += "BatteryInfo(level: " + status.batteryInfo->level.value_or("nil") +
                ", status: " + status.batteryInfo->status.value_or("nil") + ")";
    } else {
        text += "nil";
    }
    return text + ")";
}

}  // namespace

ZelcoraDevice::ZelcoraDevice() : networkEventID_(newUUIDString()) {}

std::shared_ptr<ZelcoraDevice> ZelcoraDevice::create(std::string ip, std::uint16_t port,
                                                     std::optional<std::string> name) {
    std::shared_ptr<ZelcoraDevice> device(new ZelcoraDevice());
    device->initialize(std::move(ip), port, std::move(name));
    return device;
}

ZelcoraDevice::~ZelcoraDevice() {
    debugPrint("ZelcoraDevice deinit");
    if (net_) net_->unsubscribeToNetworkEvents(networkEventID_);
}

void ZelcoraDevice::initialize(std::string ip, std::uint16_t port, std::optional<std::string> name, bool isCreated) {
    info_ = Info{ip, port, std::move(name)};
    net_ = ZelcoraNetwork::create(std::move(ip), port);
    setupCallbacks();
    if (onCreate) onCreate(isCreated);
}

// ---- operations ------------------------------------------------------------

void ZelcoraDevice::connect(double timeout, std::function<void(bool)> handler) {
    if (!net_) {
        handler(false);
        return;
    }
    Logging::logger().setLoggingObjects(net_, {}, DeviceSnapshot{info_.ip, info_.port, info_.name});
    net_->connect(timeout, std::move(handler));
    record(constants::deviceConnectionRequested, "connect(timeout:handler:)", __LINE__);
}

void ZelcoraDevice::disconnect() {
    if (net_) net_->disconnect();
    deviceStatus_.reset();
}

void ZelcoraDevice::ping(double timeout, std::function<void(bool)> handler) {
    if (!net_) {
        handler(false);
        return;
    }
    NetworkMessage<EmptyPayload> message(OperationType::ping, AuthInfo());
    net_->request(message, timeout,
                  [handler = std::move(handler)](const ZelcoraNetwork::ReplyResult& result) { handler(result.has_value()); });
}

// ---- callbacks -------------------------------------------------------------

void ZelcoraDevice::setupCallbacks() {
    const std::weak_ptr<ZelcoraDevice> weakSelf = weak_from_this();
    // Each handler runs only while the device exists.
    const auto bind = [weakSelf](auto body) {
        return [weakSelf, body](const std::optional<DisconnectionReason>& disconnection,
                                const std::optional<LogoutReason>& logout, const std::optional<Metadata>& metadata) {
            if (auto self = weakSelf.lock()) body(*self, disconnection, logout, metadata);
        };
    };

    net_->subscribeToNetworkEvents(
        {NetworkEvent::pause}, networkEventID_, bind([](ZelcoraDevice& self, auto&, auto&, auto&) {
            if (self.onPause) self.onPause();
            record(constants::devicePaused, "setupCallbacks()", __LINE__);
        }));

    net_->subscribeToNetworkEvents(
        {NetworkEvent::resume}, networkEventID_, bind([](ZelcoraDevice& self, auto&, auto&, auto&) {
            if (self.onResume) self.onResume();
            record(constants::deviceResumed, "setupCallbacks()", __LINE__);
        }));

    net_->subscribeToNetworkEvents(
        {NetworkEvent::disconnect}, networkEventID_,
        bind([](ZelcoraDevice& self, const std::optional<DisconnectionReason>& reason, auto&, auto&) {
            if (!reason) return;
            // Taken before the callback, which may change what they describe.
            auto properties = propertiesWithReason("Disconnection Reason", reason->description(), __LINE__);
            if (self.onDisconnect) self.onDisconnect(*reason);
            Logging::logger().log(constants::deviceDisconnected, std::move(properties));
        }));

    net_->subscribeToNetworkEvents(
        {NetworkEvent::reconnectSuggestion}, networkEventID_, bind([](ZelcoraDevice& self, auto&, auto&, auto&) {
            if (self.onReconnectSuggestion) self.onReconnectSuggestion();
            record(constants::deviceReconnectSuggested, "setupCallbacks()", __LINE__);
        }));

    net_->subscribeToNetworkEvents(
        {NetworkEvent::metadataUpdate}, networkEventID_,
        bind([](ZelcoraDevice& self, auto&, auto&, const std::optional<Metadata>& metadata) {
            if (!metadata) return;
            DeviceStatus status = deviceStatus(*metadata);
            if (self.deviceStatus_ == status) return;
            self.deviceStatus_ = status;
            if (self.onStatusChange) self.onStatusChange(status);
            debugPrint("New device status is: " + describe(status));
        }));
}

}  // namespace zelcora
