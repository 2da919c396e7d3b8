#pragma once

#include <iostream>
#include <string_view>

namespace zelcora {

// The telemetry clients' one console line, for a build setting they refuse.
// It names the setting, never its value: the settings carry keys.
inline void telemetryNotice(std::string_view text) { std::cout << "[ZelcoraLinkCore] " << text << std::endl; }

}  // namespace zelcora
