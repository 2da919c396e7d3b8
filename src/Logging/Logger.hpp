#pragma once

// The analytics event logger: the SDK's only road to the analytics service.
// One instance per process; it sets the analytics client up once, hands it
// every event, and computes `info`, the properties that describe the device,
// user and terminal of the most recent device connect.
//
// Called on the SDK's thread (the main queue's), like every SDK object.

#include "Logging/AnalyticsClient.hpp"
#include "Logging/LoggedObjects.hpp"
#include "Logging/Property.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace zelcora {

// The longest text value an event keeps, in bytes; a longer one keeps its
// head and its size. Device texts reach events as they came (a progress word,
// an error's message) and the client may queue a thousand events. Words,
// messages, names and receipt fields are far shorter: the bound is a console
// line's, which only a device sending junk reaches.
inline constexpr std::size_t maxPropertyTextLength = 4096;

class Logger {
public:
    static Logger& shared();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Sets the analytics client up and records "Logger initialized!"; once
    // per process, later calls do nothing.
    void initialize();

    // Hands one event to the analytics client, started or not, with each
    // text value bounded by maxPropertyTextLength.
    void log(std::string_view name, std::optional<Properties> properties = std::nullopt);

    // Chooses the device, user and terminal that `info` describes from now on.
    // The connection and session are held weakly; the device facts are copied.
    void setLoggingObjects(std::weak_ptr<const LoggedConnection> net, std::weak_ptr<const LoggedSession> auth,
                           DeviceSnapshot deviceInfo);

    // The base properties of an event, built afresh at each call: the device
    // block when a device was set, the user and terminal blocks when its
    // session is alive and has them.
    Properties info() const;
    // The same, but `described` speaks for `session` when that is the kept
    // session: an event about a session that has just ended describes that
    // one, not what its owner holds by now.
    Properties info(const LoggedSession& session, const LoggedSession& described) const;

    // Tests only: forgets the start and the described objects, and sends
    // every later event to `client`.
    void resetForTesting(std::shared_ptr<AnalyticsClient> client);

private:
    Logger();
    Properties describe(const LoggedSession* session) const;

    bool isInitialized_ = false;
    std::optional<DeviceSnapshot> deviceInfo_;
    std::weak_ptr<const LoggedSession> auth_;
    std::weak_ptr<const LoggedConnection> net_;
    std::shared_ptr<AnalyticsClient> client_;
};

}  // namespace zelcora
