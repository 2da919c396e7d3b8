/*
 * Tests the Analytics and Logger facades and the Logging helpers that build event properties.
 * SetUp points both shared singletons at recording clients that write into one TelemetryJournal,
 * and TearDown restores the process clients. Device and session state reach the Logger through
 * setLoggingObjects, and the tests then read it back through info() and through the events the
 * helpers emit. Two tests swap in a real HttpAnalyticsClient to check what actually leaves the
 * process: that serialized bodies carry no token text, and that queued texts are held only up to
 * the bound.
 */
#include "Logging/Analytics.hpp"
#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/HttpCrashReporter.hpp"
#include "Logging/Logger.hpp"
#include "Logging/Logging.hpp"
#include "Logging/LoopbackHttpServer.hpp"
#include "Logging/PropertyJson.hpp"
#include "Logging/RecordingTelemetryClients.hpp"
#include "Support/HeapCounter.hpp"
#include "Utilities/Constants.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace zelcora {
namespace {

using testsupport::RecordingAnalyticsClient;
using testsupport::RecordingCrashReporter;
using testsupport::TelemetryJournal;

struct FakeConnection : LoggedConnection {
    bool connected = false;
    bool isConnected() const override { return connected; }
};

// Holds tokens as the authentication object does, and describes them as it must.
struct FakeSession : LoggedSession {
    // Present but empty still counts as a signed-in user. The snapshot then reports the token as
    // absent through !empty().
    std::optional<std::string> userToken;  // a user is signed in when present
    std::optional<UserSnapshot::Profile> profile;
    std::optional<std::string> terminalToken;  // a terminal is selected when present
    bool terminalConnected = true;

    std::optional<UserSnapshot> loggedUser() const override {
        if (!userToken) return std::nullopt;
        // Only whether a token exists is passed on, as a bool, never the token text itself. The
        // Token "true" check in NoTokenTextReachesAnySerializedEvent depends on this.
        return UserSnapshot{profile, !userToken->empty(), true};
    }
    std::optional<TerminalSnapshot> loggedTerminal() const override {
        if (!terminalToken) return std::nullopt;
        return TerminalSnapshot{!terminalToken->empty(), terminalConnected};
    }
};

class TelemetryFacades : public ::testing::Test {
protected:
    void SetUp() override {
        // Both recorders share journal, so the order of calls across the two facades can be
        // checked in one list.
        Analytics::shared().resetForTesting(std::make_shared<RecordingCrashReporter>(journal));
        Logger::shared().resetForTesting(std::make_shared<RecordingAnalyticsClient>(journal));
    }
    void TearDown() override {
        // The singletons outlive each test, so they are handed back the process clients here.
        // Otherwise a later test would write into this test's dead journal.
        Analytics::shared().resetForTesting(processCrashReportingClient());
        Logger::shared().resetForTesting(processAnalyticsClient());
    }

    // What the entry object's constructor does.
    static void startLikeEntryObject() {
        Analytics::shared().initialize();
        Logging::logger().initialize();
    }

    static const Properties& inner(const Properties& properties, const std::string& key) {
        // Dereferences as<Properties>() unchecked, so callers must only pass keys whose value is a
        // nested Properties.
        return *properties.at(key).as<Properties>();
    }

    std::shared_ptr<TelemetryJournal> journal = std::make_shared<TelemetryJournal>();
};

TEST_F(TelemetryFacades, TwoEntryObjectsStartEachClientOnceAndInOrder) {
    startLikeEntryObject();
    // A second initialize must add nothing to the journal: each client starts once, the crash
    // reporter before the analytics client.
    startLikeEntryObject();

    const std::vector<std::string> expected{"start", "message: Analytics initialized!", "setup",
                                            "event: Logger initialized!"};
    EXPECT_EQ(journal->order, expected);

    ASSERT_EQ(journal->starts.size(), 1u);
    // initialize is expected to pass a sample rate of 0.25 and the DSN from constants.
    EXPECT_EQ(journal->starts[0].tracesSampleRate, 0.25);
    EXPECT_EQ(journal->starts[0].dsn, constants::analyticsDSN);
    ASSERT_EQ(journal->setups.size(), 1u);
    EXPECT_EQ(journal->setups[0].projectKey, constants::inspectorKey);
    EXPECT_EQ(journal->setups[0].host, constants::inspectorHost);
    ASSERT_EQ(journal->events.size(), 1u);
    // "Logger initialized!" is logged with no properties at all, not with an empty map.
    EXPECT_FALSE(journal->events[0].properties.has_value());
}

TEST_F(TelemetryFacades, HandEventsAndErrorsToTheirClientsUnchanged) {
    // Before any start: the client decides what to do with it.
    const Properties properties{{"Key", "value"}, {"Line", 3}};
    // No initialize has run, so this checks that the facades forward even before their clients are
    // started.
    Logger::shared().log("early", properties);
    Analytics::shared().log(std::make_error_code(std::errc::connection_refused));

    ASSERT_EQ(journal->events.size(), 1u);
    EXPECT_EQ(journal->events[0].name, "early");
    EXPECT_EQ(journal->events[0].properties, properties);
    ASSERT_EQ(journal->errors.size(), 1u);
    EXPECT_EQ(journal->errors[0], std::errc::connection_refused);
}

TEST_F(TelemetryFacades, CutEveryTextPastTheBoundAtAnyDepthAndNothingElse) {
    // The marker reports the input's length, 4097, so the bound here is 4096. The expected text is
    // then 4080 'b' bytes plus the 16-byte marker, exactly 4096.
    const std::string over(maxPropertyTextLength + 1, 'b');
    // Its head and a 16-byte marker, within the bound.
    const std::string cut = std::string(maxPropertyTextLength - 16, 'b') + "… (4097 bytes)";
    // The same oversized text is placed at the top level, inside a nested map and inside a list.
    // Only those copies may change; the text at exactly the bound and every non-text value must
    // pass through untouched.
    const auto event = [](const Property& text) {
        return Properties{
            {"Short", "reading card"}, {"At Bound", std::string(maxPropertyTextLength, 'a')},
            {"Amount", 12.5},          {"Line", 3},
            {"Flag", true},            {"None", nullptr},
            {"Job", Properties{{"ID", "P-1"}, {"Event", text}}},
            {"List", PropertyList{"id-1", text, 7}},
            {"Over", text},
        };
    };
    Logger::shared().log("ios_purchase_job_on_event", event(over));

    ASSERT_EQ(journal->events.size(), 1u);
    EXPECT_EQ(journal->events[0].name, "ios_purchase_job_on_event");
    EXPECT_EQ(journal->events[0].properties, event(cut));
}

TEST_F(TelemetryFacades, InfoDescribesTheDeviceOfTheMostRecentConnect) {
    Logger& logger = Logger::shared();
    // Before setLoggingObjects there is nothing to describe, so info() is an empty map.
    EXPECT_TRUE(logger.info().empty());

    auto netA = std::make_shared<FakeConnection>();
    auto authA = std::make_shared<FakeSession>();
    authA->userToken = "user-a";
    authA->profile = UserSnapshot::Profile{"Sara", "0500000000", std::nullopt};
    authA->terminalToken = "terminal-a";
    logger.setLoggingObjects(netA, authA, {"10.0.0.1", 8001, "Counter 1"});

    Properties info = logger.info();
    EXPECT_EQ(inner(info, "Device").at("IP Address"), Property("10.0.0.1"));
    // Values are rendered as strings. Connected is read from the connection each time info() is
    // called, so it shows "false" until the flag changes.
    EXPECT_EQ(inner(info, "Device").at("Connected"), Property("false"));
    EXPECT_EQ(inner(inner(info, "User"), "Info").at("Name"), Property("Sara"));
    EXPECT_EQ(inner(info, "Terminal").at("Connected"), Property("true"));

    // Read afresh: the connection's flag as it is now.
    netA->connected = true;
    EXPECT_EQ(inner(logger.info(), "Device").at("Connected"), Property("true"));

    // A second device replaces the first; it has neither user nor terminal yet.
    auto netB = std::make_shared<FakeConnection>();
    auto authB = std::make_shared<FakeSession>();
    // A std::nullopt name is expected to be rendered as "Unknown" in the block checked below.
    logger.setLoggingObjects(netB, authB, {"10.0.0.2", 8002, std::nullopt});
    info = logger.info();
    // Session B has no tokens, so only the Device block appears; User and Terminal appear only
    // once their tokens exist.
    EXPECT_EQ(info.size(), 1u);
    EXPECT_EQ(inner(info, "Device").at("IP Address"), Property("10.0.0.2"));

    // A user but no terminal.
    authB->userToken = "user-b";
    info = logger.info();
    EXPECT_EQ(info.size(), 2u);
    EXPECT_TRUE(info.contains("User"));

    // The device's objects are gone: its block stays, not connected, alone.
    netB->connected = true;
    // The logger must not keep these objects alive. Once they are released, Connected falls back
    // to "false" even though the flag was set to true, and the User block vanishes.
    netB.reset();
    authB.reset();
    const Properties expected{{"Device", Properties{{"IP Address", "10.0.0.2"},
                                                    {"Port", "8002"},
                                                    {"Name", "Unknown"},
                                                    {"Connected", "false"}}}};
    EXPECT_EQ(logger.info(), expected);
}

TEST_F(TelemetryFacades, InfoDescribesAnEndedSessionInPlaceOfTheKeptOneOnlyWhenItIsThatDevicesSession) {
    Logger& logger = Logger::shared();
    auto net = std::make_shared<FakeConnection>();
    auto kept = std::make_shared<FakeSession>();
    kept->userToken = "new-user";
    kept->profile = UserSnapshot::Profile{"Omar", std::nullopt, std::nullopt};
    FakeSession ended;
    ended.userToken = "old-user";
    ended.profile = UserSnapshot::Profile{"Sara", std::nullopt, std::nullopt};
    ended.terminalToken = "old-terminal";
    ended.terminalConnected = false;
    logger.setLoggingObjects(net, kept, {"10.0.0.1", 8001, std::nullopt});

    // The kept device's session: the ended one is described, with its
    // terminal, and the device block is as before.
    Properties info = logger.info(*kept, ended);
    EXPECT_EQ(inner(inner(info, "User"), "Info").at("Name"), Property("Sara"));
    EXPECT_EQ(inner(info, "Terminal").at("Connected"), Property("false"));
    EXPECT_EQ(info.at("Device"), logger.info().at("Device"));
    EXPECT_EQ(inner(inner(logger.info(), "User"), "Info").at("Name"), Property("Omar"));

    // Another device's session: the kept one's description stands.
    FakeSession otherDevice;
    // Given any session other than the logger's own, the ended one is ignored and the result
    // equals plain info().
    EXPECT_EQ(logger.info(otherDevice, ended), logger.info());
}

TEST_F(TelemetryFacades, LoggerDictWrapsTheCurrentInfo) {
    auto net = std::make_shared<FakeConnection>();
    auto auth = std::make_shared<FakeSession>();
    Logger::shared().setLoggingObjects(net, auth, {"10.0.0.1", 8001, "Counter 1"});

    const Properties dict = Logging::loggerDict("ZelcoraDevice.cpp", "connect(timeout:handler:)", 88);

    // loggerDict nests the current info() under "Properties" and the call site under "Context".
    EXPECT_EQ(dict.at("Properties"), Property(Logger::shared().info()));
    EXPECT_EQ(inner(dict, "Context").at("File"), Property("ZelcoraDevice.cpp"));
    EXPECT_EQ(inner(dict, "Context").at("Line"), Property(88));
}

TEST_F(TelemetryFacades, AuthFailureRecordsTheEventOfItsActionWithItsReason) {
    auto net = std::make_shared<FakeConnection>();
    auto auth = std::make_shared<FakeSession>();
    Logger::shared().setLoggingObjects(net, auth, {"10.0.0.1", 8001, "Counter 1"});

    const std::pair<AuthAction, std::string_view> cases[] = {
        {AuthAction::login, "ios_user_login_failed"},
        {AuthAction::jwtLogin, "ios_user_login_failed"},
        {AuthAction::logout, "ios_user_logout_failed"},
        {AuthAction::verify, "ios_auth_verification_failed"},
        {AuthAction::connectToTerminal, "ios_device_terminal_connection_failed"},
        {AuthAction::disconnectFromTerminal, "ios_terminal_disconnection_failed"},
        {AuthAction::disconnectFromCurrentTerminal, "ios_user_disconnection_from_current_terminal_failed"},
        {AuthAction::getUserInfo, "ios_user_info_request_failed"},
        {AuthAction::getTerminalList, "ios_user_terminal_list_request_failed"},
        {AuthAction::sendOTP, "ios_auth_otp_request_failed"},
    };
    const std::string_view timedOut = "Request timed out. Reason: Processing time exceeded set timeout.";
    for (const auto& [action, event] : cases) {
        // Each action is tried with a reason and without one; a missing reason must be recorded as
        // "Unknown".
        for (const std::optional<std::string_view> reason : {std::optional(timedOut), std::optional<std::string_view>()}) {
            // Cleared on each pass so that the size check sees only this call's event.
            journal->events.clear();
            Logging::logAuthFailure(reason, action, "ZelcoraAuthentication.cpp", "verify(with:)", 12);

            ASSERT_EQ(journal->events.size(), 1u);
            EXPECT_EQ(journal->events[0].name, event);
            const Properties& wrapped = *journal->events[0].properties;
            EXPECT_EQ(inner(wrapped, "Context").at("Function"), Property("verify(with:)"));
            const Properties& properties = inner(wrapped, "Properties");
            EXPECT_EQ(properties.at("Failure Reason"), Property(reason.value_or("Unknown"))) << event;
            // The failure reason sits beside the device info inside the same Properties block.
            EXPECT_TRUE(properties.contains("Device"));
        }
    }
}

TEST_F(TelemetryFacades, NoTokenTextReachesAnySerializedEvent) {
    const std::string userToken = "eyJhbGciOiJIUzI1NiJ9.user-secret";
    const std::string terminalToken = "terminal-secret-7f3a";
    auto net = std::make_shared<FakeConnection>();
    auto auth = std::make_shared<FakeSession>();
    auth->userToken = userToken;
    auth->profile = UserSnapshot::Profile{"Sara", std::nullopt, std::nullopt};
    auth->terminalToken = terminalToken;

    // Through the real client to a real server, as the bytes leave the SDK.
    boost::asio::io_context io;
    testsupport::LoopbackHttpServer server(io);
    auto client = std::make_shared<HttpAnalyticsClient>(UploadPolicy{.batchSize = 2});
    client->setup({"test_key", server.address()});
    Logger::shared().resetForTesting(client);
    Logger::shared().setLoggingObjects(net, auth, {"10.0.0.1", 8001, "Counter 1"});

    Logging::logger().log(constants::userLoggedIn, Logging::loggerDict("File.cpp", "login", 1));
    Logging::logAuthFailure("Server error.", AuthAction::connectToTerminal, "File.cpp", "connect", 2);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return server.requests().size() == 1; }));

    const std::string& body = server.requests()[0].body;
    EXPECT_EQ(body.find(userToken), std::string::npos);
    EXPECT_EQ(body.find(terminalToken), std::string::npos);
    // A search for "secret" also catches any fragment of either token.
    EXPECT_EQ(body.find("secret"), std::string::npos);
    const auto events = boost::json::parse(body).at("batch").as_array();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        const auto& properties = event.at("properties").at("Properties");
        // Both events must describe each token only as present, the string "true".
        EXPECT_EQ(properties.at("User").at("Token"), "true");
        EXPECT_EQ(properties.at("Terminal").at("Token"), "true");
    }
}

// A device's progress word is recorded as it came, and the real client queues
// every event until it can send it: each text must be held only up to the bound.
TEST_F(TelemetryFacades, QueuedEventsHoldHugeDeviceTextsOnlyUpToTheBound) {
    // On, toward a loopback port where nothing listens, sending nothing before it shuts down.
    auto client = std::make_shared<HttpAnalyticsClient>(
        UploadPolicy{.batchSize = 1000, .flushInterval = std::chrono::hours(1), .maxAttempts = 1});
    // Nothing listens on this port, the flush interval is an hour and maxAttempts is 1, so every
    // event stays queued in the client while the heap is measured.
    client->setup({"test_key", "http://127.0.0.1:" + std::to_string(testsupport::unusedPort())});
    ASSERT_TRUE(client->isEnabled());
    Logger::shared().resetForTesting(client);

    const PurchasePayload purchase{"P-1", "REF-1", 12.5, true, true, false, 30};
    // Each word is 1 << 20 bytes, 1 MiB.
    const std::string word(1 << 20, 'w');  // well within what one frame may carry
    constexpr std::size_t count = 100;
    const std::size_t before = testsupport::heapInUse();
    for (std::size_t i = 0; i < count; ++i) {
        Logging::logJobOnEvent(JobType::purchase, purchase, word, "ZelcoraJob.cpp", "start(handler:)", 1);
    }
    const std::size_t held = testsupport::heapInUse() - before;

    // All 100 events must be accepted, so the memory check covers a full queue.
    EXPECT_EQ(client->stats().accepted, count);
    // Whole, the words alone would hold 100 MiB.
    EXPECT_LE(held, count * 2 * maxPropertyTextLength) << held;
}

}  // namespace
}  // namespace zelcora
