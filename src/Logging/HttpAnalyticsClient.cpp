/*
 * Sets up and feeds a batching analytics uploader. Setup takes the first call only, checks the key
 * and the service address, and, when both pass, turns uploading on. The target is the address's
 * path plus "/batch", with the key as a bearer token. Record captures the event's time at once,
 * estimates its size, and defers building the JSON object to a closure the uploader runs later.
 * The process-wide instance is allocated once and never freed, and it is shut down at exit.
 */
#include "Logging/HttpAnalyticsClient.hpp"

#include "Logging/PropertyJson.hpp"
#include "Logging/ServiceAddress.hpp"
#include "Logging/TelemetryNotice.hpp"
#include "Logging/UtcTime.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

namespace zelcora {

namespace json = boost::json;

namespace {

// A key goes into a header as it is: keep it to characters that cannot break one.
bool isProjectKey(std::string_view key) {
    // The key may hold only ASCII letters, digits, '_' and '-': "ab_12-x" passes, while "ab 12"
    // fails on the space.
    return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

}  // namespace

HttpAnalyticsClient::HttpAnalyticsClient(UploadPolicy policy) : policy_(policy) {}

void HttpAnalyticsClient::setup(const AnalyticsConfiguration& configuration) {
    // Claimed before any check, so a first call with an empty key or a bad address still decides,
    // and the client stays off.
    if (!claim()) return;
    if (configuration.projectKey.empty() || configuration.host.empty()) return;

    auto endpoint = parseServiceAddress(configuration.host);
    if (!endpoint) return telemetryNotice("Analytics is off: its service address is not a valid https address.");
    if (!isProjectKey(configuration.projectKey)) return telemetryNotice("Analytics is off: its project key is not valid.");

    while (!endpoint->target.empty() && endpoint->target.back() == '/') endpoint->target.pop_back();
    // Trailing slashes are dropped first, so the path "/api/" becomes "/api/batch" and "/" becomes
    // "/batch", never with a doubled slash.
    endpoint->target += "/batch";

    // The two strings open and close the request body around the queued events, giving
    // {"batch":[...]}.
    UploadTarget target{
        std::move(*endpoint),
        {{"Authorization", "Bearer " + configuration.projectKey}},
        "uuid",
        R"({"batch":[)",
        "]}",
    };
    turnOn(std::move(target), policy_);
}

void HttpAnalyticsClient::record(std::string_view name, std::optional<Properties> properties) {
    // The time is taken here, not at upload, so the event's timestamp is when it was recorded.
    const auto time = std::chrono::system_clock::now();
    // A list reply's event holds every id of the page, so its size follows the device.
    const std::size_t bytes = sizeof(UploadItem) + name.size() + (properties ? footprint(*properties) : 0);
    // The name is copied into a string because the view may not outlive this call; the JSON is
    // built only when the uploader runs the closure.
    enqueue({[name = std::string(name), properties = std::move(properties), time] {
                 json::object event;
                 event["event"] = name;
                 event["timestamp"] = isoTimestamp(time);
                 if (properties) event["properties"] = toJson(*properties);
                 return event;
             },
             bytes});
}

std::shared_ptr<AnalyticsClient> processAnalyticsClient() {
    // The pointer is built once on first call and never deleted, so later calls return the same
    // client.
    static const auto* client = new std::shared_ptr<HttpAnalyticsClient>(std::make_shared<HttpAnalyticsClient>());
    // Registered on first call alongside the client, so the shutdown runs once at process exit.
    static const ShutdownAtExit flushAtExit([] { (*client)->shutdown(); });
    return *client;
}

}  // namespace zelcora
