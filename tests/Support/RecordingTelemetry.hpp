#pragma once

// The recording telemetry clients installed for the life of one test, with
// the look-ups the device and discovery tests make in what they recorded.
// The logger and the façade start afresh and get their process clients back
// afterwards.

#include "Logging/Analytics.hpp"
#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/HttpCrashReporter.hpp"
#include "Logging/Logger.hpp"
#include "Logging/RecordingTelemetryClients.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::testsupport {

using testsupport::RecordedEvent;

// An entry of the event's context wrapper ("Context") or of its own
// properties ("Properties"); null when absent.
inline const Property* wrapped(const RecordedEvent& event, std::string_view part, std::string_view key) {
    if (!event.properties) return nullptr;
    auto block = event.properties->find(part);
    if (block == event.properties->end() || !block->second.as<Properties>()) return nullptr;
    const Properties& entries = *block->second.as<Properties>();
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}
inline const Property* property(const RecordedEvent& event, std::string_view key) {
    return wrapped(event, "Properties", key);
}
inline const Property* context(const RecordedEvent& event, std::string_view key) {
    return wrapped(event, "Context", key);
}

class ScopedRecordingTelemetry {
public:
    ScopedRecordingTelemetry() {
        Logger::shared().resetForTesting(std::make_shared<testsupport::RecordingAnalyticsClient>(journal));
        Analytics::shared().resetForTesting(std::make_shared<testsupport::RecordingCrashReporter>(journal));
    }
    ~ScopedRecordingTelemetry() {
        Logger::shared().resetForTesting(processAnalyticsClient());
        Analytics::shared().resetForTesting(processCrashReportingClient());
    }
    ScopedRecordingTelemetry(const ScopedRecordingTelemetry&) = delete;
    ScopedRecordingTelemetry& operator=(const ScopedRecordingTelemetry&) = delete;

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& e : journal->events) result.push_back(e.name);
        return result;
    }
    // The last event of that name, if any.
    const RecordedEvent* last(std::string_view name) const {
        const auto& events = journal->events;
        auto it = std::find_if(events.rbegin(), events.rend(), [&](const auto& e) { return e.name == name; });
        return it == events.rend() ? nullptr : &*it;
    }
    void clearEvents() { journal->events.clear(); }

    std::shared_ptr<testsupport::TelemetryJournal> journal = std::make_shared<testsupport::TelemetryJournal>();
};

}  // namespace zelcora::testsupport
