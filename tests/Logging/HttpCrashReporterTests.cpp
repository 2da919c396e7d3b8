/*
 * Checks HttpCrashReporter end to end against a LoopbackHttpServer that runs on the test's
 * io_context. Each test builds the reporter, calls start with a callback that fills
 * CrashReporterOptions, captures messages or errors, then drives the io_context until the
 * reporter's stats show delivery. Only then does it read the requests the server recorded.
 * Delivery happens only while io runs, so stats and requests are read after runUntil returns.
 */
#include "Logging/HttpCrashReporter.hpp"
#include "Logging/LoopbackHttpServer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* publicKey = "0123456789abcdef0123456789abcdef";

// The address of project 42 at `server`.
std::string dsnAt(const testsupport::LoopbackHttpServer& server) {
    return "http://" + std::string(publicKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

TEST(CrashReporter, SendsEachCaptureAsAReportToTheEndpoint) {
    boost::asio::io_context io;
    testsupport::LoopbackHttpServer server(io);
    HttpCrashReporter reporter;
    // start hands the options to this callback, so the DSN and sample rate are set before the
    // reporter decides whether to switch on.
    reporter.start([&](CrashReporterOptions& options) {
        options.dsn = dsnAt(server);
        options.tracesSampleRate = 0.25;
    });
    ASSERT_TRUE(reporter.isEnabled());

    reporter.captureMessage("Analytics initialized!");
    reporter.captureError(std::make_error_code(std::errc::timed_out));
    // runUntil keeps running io until the predicate holds. Without it nothing is sent and both
    // counts stay at zero.
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return reporter.stats().delivered == 2; }));

    const auto& requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/42");
        // The key from the DSN must come back as a bearer token on every request.
        EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + publicKey);
    }
    const json::value message = json::parse(requests[0].body);
    EXPECT_EQ(message.at("level"), "info");
    EXPECT_EQ(message.at("message"), "Analytics initialized!");
    const json::value error = json::parse(requests[1].body);
    EXPECT_EQ(error.at("level"), "error");
    EXPECT_EQ(error.at("error").at("domain"), "generic");
    // A std::errc code is reported under the domain "generic", with its numeric errc value as the
    // code.
    EXPECT_EQ(error.at("error").at("code"), static_cast<int>(std::errc::timed_out));
    // Each capture gets its own event id.
    EXPECT_NE(message.at("event_id"), error.at("event_id"));
}

// A report with no JSON form could only be refused: it is counted so and never sent.
TEST(CrashReporter, AReportWhoseTextIsNotUtf8IsDroppedAndTheNextGoes) {
    boost::asio::io_context io;
    testsupport::LoopbackHttpServer server(io);
    HttpCrashReporter reporter;
    reporter.start([&](CrashReporterOptions& options) { options.dsn = dsnAt(server); });
    // Per the test's name, this first text is not valid UTF-8 and the second one is. The first
    // must be counted as droppedRejected, and the second must still be delivered, so one refused
    // report does not hold up the queue.
    reporter.captureMessage("cut \xE2\x82");
    reporter.captureMessage("whole \xE2\x82\xAC");
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return reporter.stats().delivered == 1; }));
    EXPECT_EQ(reporter.stats().droppedRejected, 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(json::parse(server.requests()[0].body).at("message"), "whole \xE2\x82\xAC");
}

TEST(CrashReporter, StaysOffWithoutFittingOptionsAndNeverPrintsThem) {
    const std::string dsn = "https://" + std::string(publicKey) + "@o1.reports.example.com/4500000000000001";
    struct Case {
        std::string dsn;
        double rate;
        bool noticed;
    };
    // The empty DSN is expected to leave the reporter off silently. A DSN without a key, an http
    // DSN to a remote host, a rate above 1 and a NaN rate must each print a notice.
    const Case cases[] = {
        {"", 0.25, false},
        {"https://o1.reports.example.com/4500000000000001", 0.25, true},
        {"http://" + std::string(publicKey) + "@o1.reports.example.com/1", 0.25, true},
        {dsn, 1.5, true},
        {dsn, std::numeric_limits<double>::quiet_NaN(), true},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        HttpCrashReporter reporter;
        reporter.start([&](CrashReporterOptions& options) {
            options.dsn = c.dsn;
            options.tracesSampleRate = c.rate;
        });
        reporter.captureMessage("dropped");
        // Checked once stdout is back, so that failures show.
        const std::string printed = ::testing::internal::GetCapturedStdout();

        EXPECT_FALSE(reporter.isEnabled()) << printed;
        EXPECT_EQ(reporter.stats().accepted, 0u);
        EXPECT_EQ(printed.empty(), !c.noticed) << printed;
        // Whatever is printed must never echo the key or the host.
        EXPECT_EQ(printed.find(publicKey), std::string::npos);
        EXPECT_EQ(printed.find("reports.example.com"), std::string::npos);
    }
}

TEST(CrashReporter, OnlyTheFirstStartCounts) {
    HttpCrashReporter reporter;
    int configured = 0;
    reporter.start([&](CrashReporterOptions&) { ++configured; });
    // The second start's callback must not run, so the options stay those of the first call.
    reporter.start([&](CrashReporterOptions&) { ++configured; });
    EXPECT_EQ(configured, 1);
}

}  // namespace
}  // namespace zelcora
