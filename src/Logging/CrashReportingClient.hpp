#pragma once

// The crash-reporting client behind `Analytics`: started once with its
// options, then handed messages and errors to report. It reports nothing back.

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelcora {

struct CrashReporterOptions {
    std::string dsn;                // the reporting endpoint, with the project's public key
    double tracesSampleRate = 0.0;  // share of performance traces to send
};

class CrashReportingClient {
public:
    virtual ~CrashReportingClient() = default;

    // The client fills in its defaults and lets `configure` set what the caller wants.
    virtual void start(const std::function<void(CrashReporterOptions&)>& configure) = 0;

    virtual void captureMessage(std::string_view message) = 0;
    virtual void captureError(const std::error_code& error) = 0;
};

}  // namespace zelcora
