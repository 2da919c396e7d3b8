/*
 * Holds one crash-reporting facade per process that starts its client once, with the build's
 * endpoint and a trace share, then passes messages and errors straight to that client.
 */
#include "Logging/Analytics.hpp"

#include "Logging/HttpCrashReporter.hpp"
#include "Utilities/Constants.hpp"

namespace zelcora {

namespace {

constexpr std::string_view startMessage = "Analytics initialized!";
// A quarter of performance traces are sent.
constexpr double tracesSampleRate = 0.25;

}  // namespace

Analytics& Analytics::shared() {
    // Never destroyed, like the logger.
    static Analytics* const instance = new Analytics();
    return *instance;
}

Analytics::Analytics() : client_(processCrashReportingClient()) {}

void Analytics::initialize() {
    if (isInitialized_) return;
    // The flag is set before the client starts, so a start that throws still counts and is not
    // tried again.
    isInitialized_ = true;
    client_->start([](CrashReporterOptions& options) {
        options.dsn = constants::analyticsDSN;
        options.tracesSampleRate = tracesSampleRate;
    });
    log(startMessage);
}

void Analytics::log(std::string_view message) { client_->captureMessage(message); }

void Analytics::log(const std::error_code& error) { client_->captureError(error); }

void Analytics::resetForTesting(std::shared_ptr<CrashReportingClient> client) {
    // Clearing the flag lets the next initialize start the new client.
    isInitialized_ = false;
    client_ = std::move(client);
}

}  // namespace zelcora
