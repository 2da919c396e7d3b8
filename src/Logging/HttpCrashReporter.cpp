/*
 * Turns captured messages and errors into small JSON reports and queues each one through the
 * inherited uploader, one report per request. start reads the options through the caller's
 * callback. It stays off on an empty endpoint, a trace rate outside 0 to 1, or an endpoint that
 * does not parse. Only after those checks does it build the upload target and turn uploading on.
 * Both capture methods use report() for the common fields and upload() for the size estimate.
 */
#include "Logging/HttpCrashReporter.hpp"

#include "Logging/ServiceAddress.hpp"
#include "Logging/TelemetryNotice.hpp"
#include "Logging/UtcTime.hpp"

#include <boost/json.hpp>

#include <chrono>

namespace zelcora {

namespace json = boost::json;

HttpCrashReporter::HttpCrashReporter(UploadPolicy policy) : policy_(policy) {
    // Replaces whatever batch size the caller's policy held, which matches the empty batch wrapper
    // fields that start passes.
    policy_.batchSize = 1;  // a report is a request of its own
}

void HttpCrashReporter::start(const std::function<void(CrashReporterOptions&)>& configure) {
    // The claim comes before the options are read, so a first call that ends off (empty dsn, bad
    // rate) still uses up the one start.
    if (!claim()) return;

    CrashReporterOptions options;
    configure(options);
    if (options.dsn.empty()) return;

    // Nothing here makes performance traces, so the rate is only checked.
    if (!(options.tracesSampleRate >= 0.0 && options.tracesSampleRate <= 1.0)) {
        return telemetryNotice("Crash reporting is off: its trace sample rate is not between 0 and 1.");
    }
    auto reporting = parseReportingDsn(options.dsn);
    if (!reporting) return telemetryNotice("Crash reporting is off: its endpoint is not a valid reporting address.");

    UploadTarget target{
        std::move(reporting->endpoint),
        {{"Authorization", "Bearer " + reporting->publicKey}},
        "event_id",
        "",  // a batch of one: the body is the report itself
        "",
    };
    turnOn(std::move(target), policy_);
}

namespace {

json::object report(std::string_view level) {
    return json::object{
        {"timestamp", isoTimestamp(std::chrono::system_clock::now())},
        {"level", level},
        {"sdk", "ZelcoraLinkCore"},
    };
}

// Reports are few and small: their JSON size stands for what they hold.
UploadItem upload(json::object item) {
    // The estimate is the fixed item size plus the serialized length; a report that serializes to
    // 180 bytes counts as sizeof(UploadItem) + 180.
    const std::size_t bytes = sizeof(UploadItem) + json::serialize(item).size();
    // The closure owns the object and returns a copy of it at each call.
    return {[item = std::move(item)] { return item; }, bytes};
}

}  // namespace

void HttpCrashReporter::captureMessage(std::string_view message) {
    json::object item = report("info");
    item["message"] = message;
    enqueue(upload(std::move(item)));
}

void HttpCrashReporter::captureError(const std::error_code& error) {
    json::object item = report("error");
    item["message"] = error.message();
    // The category name and the numeric value together identify the error, since values repeat
    // across categories.
    item["error"] = json::object{
        {"domain", error.category().name()},
        {"code", error.value()},
    };
    enqueue(upload(std::move(item)));
}

std::shared_ptr<CrashReportingClient> processCrashReportingClient() {
    // Allocated and never deleted, so the client outlives static destruction and the exit hook
    // below still has a live object.
    static const auto* client = new std::shared_ptr<HttpCrashReporter>(std::make_shared<HttpCrashReporter>());
    static const ShutdownAtExit flushAtExit([] { (*client)->shutdown(); });
    return *client;
}

}  // namespace zelcora
