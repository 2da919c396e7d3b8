/*
 * Both formatters split a time point into UTC calendar fields and whole milliseconds through
 * utcFields, then print them with snprintf; only isoTimestamp shows the milliseconds.
 */
#include "Logging/UtcTime.hpp"

#include <cstdio>
#include <ctime>

namespace zelcora {

namespace {

struct UtcFields {
    std::tm calendar{};
    int milliseconds = 0;
};

UtcFields utcFields(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Flooring, not truncating, keeps the milliseconds in 0..999 before the epoch too: 0.25 s
    // before it gives seconds of -1 and 750 ms.
    const auto seconds = floor<std::chrono::seconds>(time);
    const std::time_t t = system_clock::to_time_t(seconds);
    UtcFields fields;
    // gmtime_r converts in UTC whatever the local time zone, into this call's own struct.
    gmtime_r(&t, &fields.calendar);
    fields.milliseconds = static_cast<int>(duration_cast<milliseconds>(time - seconds).count());
    return fields;
}

}  // namespace

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    const auto [c, ms] = utcFields(time);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d +0000", c.tm_year + 1900, c.tm_mon + 1,
                  c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
    return text;
}

std::string isoTimestamp(std::chrono::system_clock::time_point time) {
    const auto [c, ms] = utcFields(time);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.tm_year + 1900, c.tm_mon + 1,
                  c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec, ms);
    return text;
}

}  // namespace zelcora
