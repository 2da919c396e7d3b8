/*
 * Defines the three telemetry settings from build-time macros, so only this file includes the
 * build settings.
 */
#include "Utilities/Constants.hpp"

#include "BuildSettings.hpp"

namespace zelcora::constants {

const std::string_view inspectorKey = ZELCORA_BUILD_INSPECTOR_KEY;
const std::string_view inspectorHost = ZELCORA_BUILD_INSPECTOR_HOST;
const std::string_view analyticsDSN = ZELCORA_BUILD_ANALYTICS_DSN;

}  // namespace zelcora::constants
