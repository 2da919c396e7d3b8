#pragma once

#include "Utilities/Utils.hpp"

#include <string_view>

namespace zelcora {

// The telemetry clients' one console line, for a build setting they refuse.
// It names the setting, never its value: the settings carry keys.
inline void telemetryNotice(std::string_view text) { debugPrint(text); }

}  // namespace zelcora
