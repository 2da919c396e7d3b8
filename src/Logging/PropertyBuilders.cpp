#include "Logging/PropertyBuilders.hpp"

#include "Logging/UtcTime.hpp"

namespace zelcora {

namespace {

// Analytics values are texts unless said otherwise, Booleans included.
std::string_view booleanText(bool value) { return value ? "true" : "false"; }

// The fixed text for a device that came from an address rather than from discovery.
constexpr std::string_view unnamedDevice = "Unknown";

}  // namespace

void add(Properties& receiver, const Properties& other) {
    for (const auto& [key, value] : other) receiver.insert_or_assign(key, value);
}

Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line,
                      std::chrono::system_clock::time_point now) {
    Properties context{
        {"Timestamp", utcTimestamp(now)},
        {"File", file},
        {"Function", function},
        {"Line", line},
    };
    return Properties{
        {"Context", std::move(context)},
        {"Properties", std::move(properties)},
    };
}

Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line) {
    return loggerDict(std::move(properties), file, function, line, std::chrono::system_clock::now());
}

Properties deviceDict(const DeviceSnapshot& device, const LoggedConnection* net) {
    Properties block{
        {"IP Address", device.ip},
        {"Port", std::to_string(device.port)},
        {"Name", device.name ? std::string_view(*device.name) : unnamedDevice},
        {"Connected", booleanText(net != nullptr && net->isConnected())},
    };
    return Properties{{"Device", std::move(block)}};
}

Properties deviceListDict(const std::vector<DeviceSnapshot>& devices) {
    PropertyList list;
    list.reserve(devices.size());
    for (const DeviceSnapshot& device : devices) list.emplace_back(deviceDict(device, nullptr));
    return Properties{{"Device List", std::move(list)}};
}

Properties userDict(const UserSnapshot& user) {
    Property info;
    if (user.info) {
        info = Properties{
            {"Name", user.info->name},
            {"Mobile", user.info->mobile.value_or("")},
            {"Email", user.info->email.value_or("")},
        };
    }
    Properties block{
        {"Info", std::move(info)},
        {"Token", booleanText(user.hasToken)},
        {"Logged In", booleanText(user.isLoggedIn)},
    };
    return Properties{{"User", std::move(block)}};
}

Properties terminalDict(const TerminalSnapshot& terminal) {
    Properties block{
        {"Token", booleanText(terminal.hasToken)},
        {"Connected", booleanText(terminal.isConnected)},
    };
    return Properties{{"Terminal", std::move(block)}};
}

}  // namespace zelcora
