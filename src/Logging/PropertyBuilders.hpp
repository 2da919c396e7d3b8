#pragma once

// The property dictionaries of analytics events: the merge, the context
// wrapper every event's properties pass through last, and the blocks that
// describe a device, a list of devices, a user and a terminal.

#include "Logging/LoggedObjects.hpp"
#include "Logging/Property.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora {

// Copies every entry of `other` into `receiver`; a key in both takes the value
// of `other`, whole (a nested dictionary is replaced, not merged).
void add(Properties& receiver, const Properties& other);

// {"Context": {"Timestamp", "File", "Function", "Line"}, "Properties": properties},
// stamped with the current time.
Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line);
Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line,
                      std::chrono::system_clock::time_point now);

// {"Device": {"IP Address", "Port", "Name", "Connected"}}; not connected when
// there is no connection object.
Properties deviceDict(const DeviceSnapshot& device, const LoggedConnection* net);

// {"Device List": [deviceDict of each device, none connected]}, in list order.
Properties deviceListDict(const std::vector<DeviceSnapshot>& devices);

// {"User": {"Info", "Token", "Logged In"}}; "Info" is null without a profile.
Properties userDict(const UserSnapshot& user);

// {"Terminal": {"Token", "Connected"}}.
Properties terminalDict(const TerminalSnapshot& terminal);

}  // namespace zelcora
