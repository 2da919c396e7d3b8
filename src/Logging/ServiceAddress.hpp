#pragma once

// The telemetry build settings read as addresses. Both must use the secure
// scheme; plain http is accepted only for a loopback address, which the
// tests use. Rejections carry no part of the setting: it may hold a key.

#include "Logging/HttpPost.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

// An analytics service's base address: scheme, host, optional port and path
// prefix; no user part, query or fragment. The target is the path prefix.
std::optional<HttpEndpoint> parseServiceAddress(std::string_view address);

// A crash-reporting endpoint: the project's public key as the user part (32
// lower-case hexadecimal digits, no password), the host and a path whose last
// segment is the project number. The target is the address's path.
struct ReportingEndpoint {
    HttpEndpoint endpoint;
    std::string publicKey;
};
std::optional<ReportingEndpoint> parseReportingDsn(std::string_view dsn);

}  // namespace zelcora
