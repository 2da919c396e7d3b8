#pragma once

// The crash-reporting façade: starts the crash-reporting client once per
// process and hands it messages and errors. Called on the SDK's thread.

#include "Logging/CrashReportingClient.hpp"

#include <memory>
#include <string_view>
#include <system_error>

namespace zelcora {

class Analytics {
public:
    static Analytics& shared();

    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Starts the client with the build's endpoint and captures
    // "Analytics initialized!"; once per process, later calls do nothing.
    void initialize();

    void log(std::string_view message);
    void log(const std::error_code& error);

    // Tests only: forgets the start and reports to `client` from now on.
    void resetForTesting(std::shared_ptr<CrashReportingClient> client);

private:
    Analytics();

    bool isInitialized_ = false;
    std::shared_ptr<CrashReportingClient> client_;
};

}  // namespace zelcora
