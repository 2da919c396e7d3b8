#pragma once

// The product-analytics client behind `Logger`: one instance per process, set
// up once with the project key and the service's base address, then handed
// every event. It reports nothing back.

#include "Logging/Property.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

struct AnalyticsConfiguration {
    std::string projectKey;
    std::string host;  // the service's base address
};

class AnalyticsClient {
public:
    virtual ~AnalyticsClient() = default;

    virtual void setup(const AnalyticsConfiguration& configuration) = 0;

    // Takes the event and returns at once; delivery is the client's affair.
    virtual void record(std::string_view name, std::optional<Properties> properties) = 0;
};

}  // namespace zelcora
