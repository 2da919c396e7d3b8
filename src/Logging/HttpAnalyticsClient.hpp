#pragma once

// The SDK's own product-analytics client. Set up with a project key and the
// service's base address, it uploads events in batches: one JSON POST per
// batch to the address's path + "/batch", the key in the Authorization
// header, each event with a unique "uuid". With an empty key or address it
// stays off: no thread, no socket, no name look-up; events are then dropped.

#include "Logging/AnalyticsClient.hpp"
#include "Logging/Uploader.hpp"

#include <memory>

namespace zelcora {

class HttpAnalyticsClient final : public AnalyticsClient, public UploadingClient {
public:
    explicit HttpAnalyticsClient(UploadPolicy policy = {});

    // The first call decides; later calls do nothing.
    void setup(const AnalyticsConfiguration& configuration) override;
    void record(std::string_view name, std::optional<Properties> properties) override;

private:
    UploadPolicy policy_;
};

// The process-wide instance behind `Logger`. Never destroyed, so that events
// recorded while the process exits still find it; it is flushed and stopped
// at exit.
std::shared_ptr<AnalyticsClient> processAnalyticsClient();

}  // namespace zelcora
