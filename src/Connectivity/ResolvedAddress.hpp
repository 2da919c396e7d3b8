#pragma once

#include "Connectivity/ServiceRecords.hpp"
#include "Utilities/Utils.hpp"

#include <optional>

namespace zelcora {

// The address text and port a device connects to: those of the first address
// the service resolved to. Later addresses are not tried, so a first address
// that is neither IPv4 nor IPv6 gives none.
std::optional<IpAndPort> resolvedAddress(const ServiceResolution& resolution);

}  // namespace zelcora
