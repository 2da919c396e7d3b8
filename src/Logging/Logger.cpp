/*
 * Forwards events to the one process-wide analytics client and builds the describing properties at
 * each call. Those properties come from the weakly held session and connection plus the copied
 * device snapshot. initialize sets the client up once and records its start event through log, so
 * that event gets the same text bounding as every other.
 */
#include "Logging/Logger.hpp"

#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/PropertyBuilders.hpp"
#include "Utilities/Constants.hpp"

namespace zelcora {

namespace {

constexpr std::string_view startEvent = "Logger initialized!";

}  // namespace

Logger& Logger::shared() {
    // Never destroyed: objects torn down at exit may still record events.
    static Logger* const instance = new Logger();
    return *instance;
}

// The client is taken at construction, so events logged before initialize still reach it.
Logger::Logger() : client_(processAnalyticsClient()) {}

void Logger::initialize() {
    if (isInitialized_) return;
    isInitialized_ = true;
    client_->setup(AnalyticsConfiguration{std::string(constants::inspectorKey), std::string(constants::inspectorHost)});
    log(startEvent);
}

void Logger::log(std::string_view name, std::optional<Properties> properties) {
    if (properties) {
        // Bounds every text value in place before the properties are moved to the client.
        for (auto& entry : *properties) entry.second.boundTexts(maxPropertyTextLength);
    }
    client_->record(name, std::move(properties));
}

void Logger::setLoggingObjects(std::weak_ptr<const LoggedConnection> net, std::weak_ptr<const LoggedSession> auth,
                               DeviceSnapshot deviceInfo) {
    net_ = std::move(net);
    auth_ = std::move(auth);
    deviceInfo_ = std::move(deviceInfo);
}

Properties Logger::info() const { return describe(auth_.lock().get()); }

Properties Logger::info(const LoggedSession& session, const LoggedSession& described) const {
    const auto kept = auth_.lock();
    // The sessions are compared by address. When the kept session is `session`, `described` is
    // used instead. Otherwise the kept one is used, or null if it has expired, which leaves out
    // the user and terminal blocks.
    return describe(kept.get() == &session ? &described : kept.get());
}

Properties Logger::describe(const LoggedSession* session) const {
    Properties properties;
    // net_ may have expired, in which case deviceDict receives a null connection.
    if (deviceInfo_) add(properties, deviceDict(*deviceInfo_, net_.lock().get()));
    if (session) {
        if (const auto user = session->loggedUser()) add(properties, userDict(*user));
        if (const auto terminal = session->loggedTerminal()) add(properties, terminalDict(*terminal));
    }
    return properties;
}

void Logger::resetForTesting(std::shared_ptr<AnalyticsClient> client) {
    isInitialized_ = false;
    deviceInfo_.reset();
    auth_.reset();
    net_.reset();
    client_ = std::move(client);
}

}  // namespace zelcora
