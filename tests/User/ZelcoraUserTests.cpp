// The user object's requests through a scripted WebSocket client: what it
// sends, what each reply gives the caller, and the order of its events.

#include <zelcora/ZelcoraUser.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Authentication/ScriptedDevice.hpp"
#include "User/UserAccess.hpp"
#include "Utilities/Constants.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using testsupport::AuthAnswers;
using testsupport::CapturedConsole;
using testsupport::drain;
using testsupport::replyFrame;
using testsupport::ScriptedDevice;
using testsupport::Timeline;
using Lines = std::vector<std::string>;
using NetworkEvent = ZelcoraNetwork::NetworkEvent;
namespace c = constants;

constexpr double replyTimeout = 5.0;

// The member initializer for user reads net, which works because the ScriptedDevice base is built
// before this class's members. The fixture uses net, clients, sent, sentCount and reply from that
// base.
class ZelcoraUserTest : public ::testing::Test, protected ScriptedDevice {
protected:
    // Queued work is run before the timeline is cleared, so each test starts with an empty
    // timeline.
    void SetUp() override {
        drain();
        timeline.clear();
    }
    // The user is released before the network. drain then runs whatever those releases queued, so
    // it does not carry into the next test.
    void TearDown() override {
        user.reset();
        net.reset();
        drain();
    }

    Timeline timeline;
    // The user has token "user-1" and a profile named Sara with no mobile or email, and it is
    // attached to the scripted device's network.
    std::shared_ptr<ZelcoraUser> user = ZelcoraUser::create("user-1", UserInfo("Sara", std::nullopt, std::nullopt), net);
};

// Each refusal comes before the call returns, so the timeline interleaves: requested, failed, then
// the handler, for each request in turn. No frame is sent.
TEST_F(ZelcoraUserTest, ALoggedOutUserRefusesEveryRequestAtOnce) {
    internal::Access<ZelcoraUser>::markLoggedOut(*user);
    const std::string refused = "Failed to send the request. Reason: User is logged out.";

    // Each handler records its result and appends "handler" to the shared timeline, which is how
    // the handler's place among the events is checked.
    AuthAnswers<std::vector<UserMerchant>> list;
    user->getTerminalList(true, 30, replyTimeout, list.handler(timeline.sharedLines()));
    AuthAnswers<UserInfo> info;
    user->getInfo(true, 30, replyTimeout, info.handler(timeline.sharedLines()));
    AuthAnswers<bool> disconnect;
    user->disconnectFromCurrentTerminal(true, 30, replyTimeout, disconnect.handler(timeline.sharedLines()));

    EXPECT_EQ(sentCount(), 0u);
    EXPECT_EQ(list.failure(), refused);
    EXPECT_EQ(info.failure(), refused);
    EXPECT_EQ(disconnect.failure(), refused);
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userTerminalListRequested), std::string(c::userTerminalListRequestFailed), "handler",
                     std::string(c::userInfoRequested), std::string(c::userInfoRequestFailed), "handler",
                     std::string(c::userDisconnectionFromCurrentTerminalRequested),
                     std::string(c::userCurrentTerminalDisconnectionFailed), "handler"}));
}

// The first two arguments become the payload: false and 20 give enableUiDismiss false and
// finishTimeOut 20. authInfo carries only the user token.
TEST_F(ZelcoraUserTest, TerminalListSendsTheUserTokenAndHandsBackTheMerchants) {
    AuthAnswers<std::vector<UserMerchant>> answers;
    user->getTerminalList(false, 20, replyTimeout, answers.handler(timeline.sharedLines()));
    const auto frame = sent(0);
    EXPECT_EQ(frame.at("header").at("operation"), "terminalList");
    EXPECT_EQ(boost::json::serialize(frame.at("header").at("authInfo")), R"({"userToken":"user-1"})");
    EXPECT_EQ(boost::json::serialize(frame.at("payload")), R"({"enableUiDismiss":false,"finishTimeOut":20})");

    reply(0,
          R"({"status":"success","response":{"merchants":[{"name":{"english":"Cafe"},"terminals":[{"tid":"T1","uuid":"u1","busy":true}]}]}})",
          "terminalList");
    ASSERT_TRUE(answers.first());
    const auto& merchants = *answers.first();
    ASSERT_EQ(merchants.size(), 1u);
    EXPECT_EQ(merchants[0].name().english(), "Cafe");
    EXPECT_EQ(merchants[0].terminals().at(0).busy(), true);
    // On success the received event is recorded before the handler runs.
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userTerminalListRequested), std::string(c::userTerminalListReceived), "handler"}));
}

// Each case sends a fresh request and answers it at its own index in the sent frames. An empty
// merchant list counts as success. Every failure records the failed event before the handler.
TEST_F(ZelcoraUserTest, TerminalListFailuresAreRecordedBeforeTheHandler) {
    struct Case {
        std::string_view name;
        std::string payload;
        std::string failure;
    };
    const Case cases[] = {
        {"empty list", R"({"status":"success","response":{"merchants":[]}})", ""},
        {"no merchants key", R"({"status":"success","response":{}})", "Failed to parse the response. Reason: "},
        {"terminal without tid", R"({"status":"success","response":{"merchants":[{"name":{},"terminals":[{"uuid":"u"}]}]}})",
         "Failed to parse the response. Reason: "},
        {"no response", R"({"status":"success"})",
         "Failed to receive a response. Reason: Terminal list result status is success but the response is missing."},
        {"session expired", R"({"status":"failure","error":{"type":"sessionExpired"}})", "Session expired."},
    };
    for (const Case& k : cases) {
        timeline.clear();
        const std::size_t index = sentCount();
        AuthAnswers<std::vector<UserMerchant>> answers;
        user->getTerminalList(true, 30, replyTimeout, answers.handler(timeline.sharedLines()));
        reply(index, k.payload, "terminalList");
        ASSERT_EQ(answers.count(), 1u) << k.name;
        if (k.failure.empty()) {
            ASSERT_TRUE(answers.first()) << k.name;
            EXPECT_TRUE(answers.first()->empty());
            continue;
        }
        // Only the prefix is compared, since the parse failures carry the decoder's own reason
        // after it.
        EXPECT_TRUE(answers.failure().starts_with(k.failure)) << k.name << ": " << answers.failure();
        EXPECT_EQ(timeline.lines(),
                  (Lines{std::string(c::userTerminalListRequested), std::string(c::userTerminalListRequestFailed), "handler"}))
            << k.name;
    }
}

TEST_F(ZelcoraUserTest, InfoReplacesTheProfileOnlyOnSuccess) {
    AuthAnswers<UserInfo> first;
    user->getInfo(true, 30, replyTimeout, first.handler(timeline.sharedLines()));
    EXPECT_EQ(sent(0).at("header").at("operation"), "userInfo");
    reply(0, R"({"status":"success","response":{"userInfo":{"name":"Sara A.","mobile":"+966500000001"}}})", "userInfo");
    ASSERT_TRUE(first.first());
    EXPECT_EQ(user->info()->name(), "Sara A.");
    EXPECT_EQ(user->info()->mobile(), "+966500000001");
    // The handler runs before the received event.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userInfoRequested), "handler", std::string(c::userInfoReceived)}));

    // A failure reply with no error object gives "Unknown", leaves the earlier profile in place,
    // and records the failed event, carrying that reason, before the handler.
    timeline.clear();
    AuthAnswers<UserInfo> second;
    user->getInfo(true, 30, replyTimeout, second.handler(timeline.sharedLines()));
    reply(1, R"({"status":"failure"})", "userInfo");
    EXPECT_EQ(second.failure(), "Unknown");
    EXPECT_EQ(user->info()->name(), "Sara A.");
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userInfoRequested), std::string(c::userInfoRequestFailed), "handler"}));
    EXPECT_EQ(testsupport::failureReason(timeline.named(c::userInfoRequestFailed).at(0)), "Unknown");
}

// The observer is subscribed and the queue drained before the request, so the subscription is in
// effect when the disconnection is published.
TEST_F(ZelcoraUserTest, DisconnectionAnswersFirstThenRecordsAndTellsTheSubscribers) {
    Lines seen;
    net->subscribeToNetworkEvents({NetworkEvent::terminalDisconnected}, "observer",
                                  [&](const auto&, const auto&, const auto&) { seen.push_back("terminalDisconnected"); });
    drain();
    timeline.clear();

    AuthAnswers<bool> answers;
    // The wrapper marks its own place in seen before forwarding, so the order of the handler and
    // the published event can be compared.
    user->disconnectFromCurrentTerminal(true, 30, replyTimeout, [&, inner = answers.handler(timeline.sharedLines())](AuthResult<bool> r) {
        seen.push_back("handler");
        inner(std::move(r));
    });
    const auto frame = sent(0);
    EXPECT_EQ(frame.at("header").at("operation"), "disconnectFromTerminal");
    // No terminal token travels.
    EXPECT_EQ(boost::json::serialize(frame.at("header").at("authInfo")), R"({"userToken":"user-1"})");

    // On success the handler runs first, then terminalDisconnected is published and the
    // disconnected event recorded, and the user stays logged in.
    reply(0, R"({"status":"success","response":{"userToken":"x"}})", "disconnectFromTerminal");
    ASSERT_TRUE(answers.first());
    EXPECT_EQ(seen, (Lines{"handler", "terminalDisconnected"}));
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userDisconnectionFromCurrentTerminalRequested), "handler",
                                       std::string(c::userDisconnectedFromCurrentTerminal)}));
    EXPECT_TRUE(user->isLoggedIn());

    // A failure publishes nothing and is recorded after the handler.
    seen.clear();
    timeline.clear();
    AuthAnswers<bool> failed;
    user->disconnectFromCurrentTerminal(true, 30, replyTimeout, failed.handler(timeline.sharedLines()));
    // The error type invalidStatus maps to the description "Invalid status.".
    reply(1, R"({"status":"failure","error":{"type":"invalidStatus"}})", "disconnectFromTerminal");
    EXPECT_EQ(failed.failure(), "Invalid status.");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userDisconnectionFromCurrentTerminalRequested), "handler",
                                       std::string(c::userCurrentTerminalDisconnectionFailed)}));
}

// The device's logout frame logs out the user attached to net, while a user created with no
// network stays logged in.
TEST_F(ZelcoraUserTest, TheDevicesLogoutReachesOnlyAUserWithAConnection) {
    const auto detached = ZelcoraUser::create("user-2", std::nullopt, nullptr);
    clients.frame(replyFrame("any", "logout", std::nullopt));
    EXPECT_FALSE(user->isLoggedIn());
    EXPECT_TRUE(detached->isLoggedIn());
}

// With the network gone the request fails at once, and the timeline shows only the requested event
// and the handler, with no failed event.
TEST_F(ZelcoraUserTest, AUserWhoseConnectionIsGoneAnswersThatItIsGone) {
    net.reset();
    drain();
    AuthAnswers<UserInfo> answers;
    user->getInfo(true, 30, replyTimeout, answers.handler(timeline.sharedLines()));
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.failure(),
              "Failed to send the request. Reason: The associated ZelcoraDevice object is no longer in memory.");
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userInfoRequested), "handler"}));
}

// The user is released after its frame was written. A reply carrying that frame's id then reaches
// no handler and records nothing.
TEST_F(ZelcoraUserTest, ARepliedRequestOfAGoneUserIsDropped) {
    AuthAnswers<UserInfo> answers;
    user->getInfo(true, 30, replyTimeout, answers.handler(timeline.sharedLines()));
    const std::string id = clients.writtenId(0);
    CapturedConsole console;
    user.reset();
    EXPECT_TRUE(console.contains("User deinit"));
    timeline.clear();
    clients.frame(replyFrame(id, "userInfo", R"({"status":"success","response":{"userInfo":{"name":"S"}}})"));
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_TRUE(timeline.lines().empty());
}

// The application may let go of the user inside any of its handlers.
TEST_F(ZelcoraUserTest, AHandlerMayReleaseTheLastReferenceToTheUser) {
    bool answered = false;
    // The handler resets the fixture's pointer to the user while the reply is being delivered, and
    // the test then checks that the answer arrived and the pointer is empty.
    user->getInfo(true, 30, replyTimeout, [&](AuthResult<UserInfo> info) {
        user.reset();
        answered = info.has_value();
    });
    reply(0, R"({"status":"success","response":{"userInfo":{"name":"Sara A."}}})", "userInfo");
    EXPECT_TRUE(answered);
    EXPECT_FALSE(user);

    // Refused at once, before the call returns.
    user = ZelcoraUser::create("user-2", std::nullopt, net);
    // The same release is tried on the synchronous path, where the logged-out refusal runs the
    // handler before disconnectFromCurrentTerminal returns.
    internal::Access<ZelcoraUser>::markLoggedOut(*user);
    std::string refusal;
    user->disconnectFromCurrentTerminal(true, 30, replyTimeout, [&](AuthResult<bool> outcome) {
        user.reset();
        refusal = outcome.error().description();
    });
    EXPECT_EQ(refusal, "Failed to send the request. Reason: User is logged out.");
    EXPECT_FALSE(user);
}

// With a null handler the events are still recorded in order, for both the success and the failure
// path, and no "handler" line appears.
TEST_F(ZelcoraUserTest, AnEmptyHandlerIsNotCalled) {
    user->getTerminalList(true, 30, replyTimeout, nullptr);
    reply(0, R"({"status":"success","response":{"merchants":[]}})", "terminalList");
    user->disconnectFromCurrentTerminal(true, 30, replyTimeout, nullptr);
    reply(1, R"({"status":"failure"})", "disconnectFromTerminal");
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userTerminalListRequested), std::string(c::userTerminalListReceived),
                     std::string(c::userDisconnectionFromCurrentTerminalRequested),
                     std::string(c::userCurrentTerminalDisconnectionFailed)}));
}

}  // namespace
}  // namespace zelcora
