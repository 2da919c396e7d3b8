#pragma once

// The SDK's own crash-reporting client. Started with a reporting endpoint
// (the project's public key as the user part, the project number as the last
// path segment), it sends each captured message or error as a small JSON
// report, one POST each, to the endpoint's address with the key in the
// Authorization header and a unique "event_id". It does not catch crashes.
// Without an endpoint, or with one that does not fit, it stays off.

#include "Logging/CrashReportingClient.hpp"
#include "Logging/Uploader.hpp"

#include <memory>

namespace zelcora {

class HttpCrashReporter final : public CrashReportingClient, public UploadingClient {
public:
    explicit HttpCrashReporter(UploadPolicy policy = {});

    // The first call decides; later calls do nothing.
    void start(const std::function<void(CrashReporterOptions&)>& configure) override;
    void captureMessage(std::string_view message) override;
    void captureError(const std::error_code& error) override;

private:
    UploadPolicy policy_;
};

// The process-wide instance behind `Analytics`; never destroyed, flushed and
// stopped at exit.
std::shared_ptr<CrashReportingClient> processCrashReportingClient();

}  // namespace zelcora
