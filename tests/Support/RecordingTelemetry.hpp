#pragma once

// Stand-ins for the analytics and crash-reporting clients that keep what the
// SDK hands them, installed for the life of one test. The logger and the
// façade start afresh with them and get their process clients back after.

#include "Logging/Analytics.hpp"
#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/HttpCrashReporter.hpp"
#include "Logging/Logger.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testsupport {

struct RecordedEvent {
    std::string name;
    std::optional<Properties> properties;

    // The event's own properties, inside its context wrapper.
    const Properties& inner() const {
        static const Properties none;
        if (!properties) return none;
        auto it = properties->find("Properties");
        if (it == properties->end()) return none;
        const Properties* inner = it->second.as<Properties>();
        return inner ? *inner : none;
    }
    const Property* property(std::string_view key) const {
        const Properties& p = inner();
        auto it = p.find(key);
        return it == p.end() ? nullptr : &it->second;
    }
    const Property* context(std::string_view key) const {
        if (!properties) return nullptr;
        auto it = properties->find("Context");
        if (it == properties->end() || !it->second.as<Properties>()) return nullptr;
        const Properties& c = *it->second.as<Properties>();
        auto found = c.find(key);
        return found == c.end() ? nullptr : &found->second;
    }
};

class RecordingAnalyticsClient final : public AnalyticsClient {
public:
    void setup(const AnalyticsConfiguration&) override { ++setups; }
    void record(std::string_view name, std::optional<Properties> properties) override {
        events.push_back(RecordedEvent{std::string(name), std::move(properties)});
    }

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& e : events) result.push_back(e.name);
        return result;
    }
    // The last event of that name, if any.
    const RecordedEvent* last(std::string_view name) const {
        auto it = std::find_if(events.rbegin(), events.rend(), [&](const auto& e) { return e.name == name; });
        return it == events.rend() ? nullptr : &*it;
    }

    int setups = 0;
    std::vector<RecordedEvent> events;
};

class RecordingCrashReporter final : public CrashReportingClient {
public:
    void start(const std::function<void(CrashReporterOptions&)>&) override { ++starts; }
    void captureMessage(std::string_view message) override { messages.emplace_back(message); }
    void captureError(const std::error_code&) override {}

    int starts = 0;
    std::vector<std::string> messages;
};

class ScopedRecordingTelemetry {
public:
    ScopedRecordingTelemetry() {
        Logger::shared().resetForTesting(analytics);
        Analytics::shared().resetForTesting(crashes);
    }
    ~ScopedRecordingTelemetry() {
        Logger::shared().resetForTesting(processAnalyticsClient());
        Analytics::shared().resetForTesting(processCrashReportingClient());
    }
    ScopedRecordingTelemetry(const ScopedRecordingTelemetry&) = delete;
    ScopedRecordingTelemetry& operator=(const ScopedRecordingTelemetry&) = delete;

    std::shared_ptr<RecordingAnalyticsClient> analytics = std::make_shared<RecordingAnalyticsClient>();
    std::shared_ptr<RecordingCrashReporter> crashes = std::make_shared<RecordingCrashReporter>();
};

}  // namespace zelcora::testsupport
