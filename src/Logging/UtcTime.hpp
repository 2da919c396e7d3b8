#pragma once

// The two ways telemetry writes a point in time, both in UTC whatever the
// local time zone.

#include <chrono>
#include <string>

namespace zelcora {

// "yyyy-MM-dd HH:mm:ss +0000": the "Timestamp" of an event's context.
std::string utcTimestamp(std::chrono::system_clock::time_point time);

// "yyyy-MM-ddTHH:mm:ss.SSSZ": when an event or report happened, for the services.
std::string isoTimestamp(std::chrono::system_clock::time_point time);

}  // namespace zelcora
