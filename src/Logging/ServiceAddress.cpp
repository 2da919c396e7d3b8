/*
 * Validates telemetry addresses with Boost.URL and reduces them to an HttpEndpoint of security
 * flag, host, port and target. Both public parsers go through parseAbsolute and endpointOf. Before
 * that, the DSN parser checks the user part as a 32-digit lower-case hexadecimal key and the last
 * path segment as digits.
 */
#include "Logging/ServiceAddress.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace zelcora {

namespace urls = boost::urls;

namespace {

bool isLoopback(const urls::url_view& url) {
    switch (url.host_type()) {
    // Only literal loopback addresses count: a host name such as localhost has type name and gives
    // false.
    case urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    default: return false;
    }
}

// Scheme, host and port of an absolute address without query or fragment.
std::optional<HttpEndpoint> endpointOf(const urls::url_view& url) {
    if (url.has_query() || url.has_fragment()) return std::nullopt;

    HttpEndpoint endpoint;
    if (url.scheme_id() == urls::scheme::https) {
        endpoint.secure = true;
    } else if (url.scheme_id() == urls::scheme::http && isLoopback(url)) {
        endpoint.secure = false;
    } else {
        return std::nullopt;
    }

    switch (url.host_type()) {
    case urls::host_type::name: endpoint.host = url.host_name(); break;
    case urls::host_type::ipv4: endpoint.host = url.host_ipv4_address().to_string(); break;
    case urls::host_type::ipv6: endpoint.host = url.host_ipv6_address().to_string(); break;
    default: return std::nullopt;
    }
    // A host of type name may still be empty; such an address is refused.
    if (endpoint.host.empty()) return std::nullopt;

    // An empty port, as after a trailing colon, takes the default like an absent one: https gives
    // 443 and http on loopback gives 80. Port 0 is refused.
    if (url.has_port() && !url.port().empty()) {
        if (url.port_number() == 0) return std::nullopt;
        endpoint.port = std::to_string(url.port_number());
    } else {
        endpoint.port = endpoint.secure ? "443" : "80";
    }
    // The encoded path is kept as written, percent escapes included, and becomes the request
    // target.
    endpoint.target = url.encoded_path();
    return endpoint;
}

std::optional<urls::url_view> parseAbsolute(std::string_view text) {
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    // The view refers into `text`, so the caller's string must outlive it.
    return *parsed;
}

bool isPublicKey(std::string_view key) {
    return key.size() == 32 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isProjectNumber(std::string_view segment) {
    return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<HttpEndpoint> parseServiceAddress(std::string_view address) {
    const auto url = parseAbsolute(address);
    // A user part is refused here, so an address carrying a key cannot pass as a plain service
    // address.
    if (!url || url->has_userinfo()) return std::nullopt;
    return endpointOf(*url);
}

std::optional<ReportingEndpoint> parseReportingDsn(std::string_view dsn) {
    const auto url = parseAbsolute(dsn);
    if (!url || !url->has_userinfo() || url->has_password()) return std::nullopt;

    const std::string_view key = url->encoded_user();
    if (!isPublicKey(key)) return std::nullopt;

    const std::string_view path = url->encoded_path();
    const auto lastSlash = path.rfind('/');
    // rfind finds the last slash, so for the path /api/42 the segment is 42. A trailing slash
    // leaves an empty segment, which isProjectNumber refuses.
    if (lastSlash == std::string_view::npos || !isProjectNumber(path.substr(lastSlash + 1))) return std::nullopt;

    auto endpoint = endpointOf(*url);
    if (!endpoint) return std::nullopt;
    return ReportingEndpoint{std::move(*endpoint), std::string(key)};
}

}  // namespace zelcora
