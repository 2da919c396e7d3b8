#pragma once

// Fakes of the two telemetry clients that write what they receive into one
// shared journal, so tests can check what reached each client and in which order.

#include "Logging/AnalyticsClient.hpp"
#include "Logging/CrashReportingClient.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testsupport {

struct RecordedEvent {
    std::string name;
    std::optional<Properties> properties;
};

struct TelemetryJournal {
    std::vector<std::string> order;  // "setup", "event: <name>", "start", "message: <text>", "error: <code>"
    std::vector<AnalyticsConfiguration> setups;
    std::vector<RecordedEvent> events;
    std::vector<CrashReporterOptions> starts;
    std::vector<std::string> messages;
    std::vector<std::error_code> errors;
};

class RecordingAnalyticsClient : public AnalyticsClient {
public:
    explicit RecordingAnalyticsClient(std::shared_ptr<TelemetryJournal> journal) : journal_(std::move(journal)) {}

    void setup(const AnalyticsConfiguration& configuration) override {
        journal_->order.push_back("setup");
        journal_->setups.push_back(configuration);
    }
    void record(std::string_view name, std::optional<Properties> properties) override {
        journal_->order.push_back("event: " + std::string(name));
        journal_->events.push_back({std::string(name), std::move(properties)});
    }

private:
    std::shared_ptr<TelemetryJournal> journal_;
};

class RecordingCrashReporter : public CrashReportingClient {
public:
    explicit RecordingCrashReporter(std::shared_ptr<TelemetryJournal> journal) : journal_(std::move(journal)) {}

    // Starts from options that differ from what the façade must set, so a
    // forgotten option shows.
    void start(const std::function<void(CrashReporterOptions&)>& configure) override {
        CrashReporterOptions options{"unset", -1.0};
        configure(options);
        journal_->order.push_back("start");
        journal_->starts.push_back(options);
    }
    void captureMessage(std::string_view message) override {
        journal_->order.push_back("message: " + std::string(message));
        journal_->messages.emplace_back(message);
    }
    void captureError(const std::error_code& error) override {
        journal_->order.push_back("error: " + std::to_string(error.value()));
        journal_->errors.push_back(error);
    }

private:
    std::shared_ptr<TelemetryJournal> journal_;
};

}  // namespace zelcora::testsupport
