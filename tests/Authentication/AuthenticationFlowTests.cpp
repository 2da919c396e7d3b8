// The authentication object driven through a scripted WebSocket client: the
// exact frames it sends, the order of its analytics events against its
// handlers, and the session state each reply leaves behind.

#include <zelcora/ZelcoraAuthentication.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Authentication/AuthenticationAccess.hpp"
#include "Authentication/ScriptedDevice.hpp"
#include "Utilities/Constants.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::AuthAnswers;
using testsupport::CapturedConsole;
using testsupport::drain;
using testsupport::replyFrame;
using testsupport::ScriptedDevice;
using testsupport::Timeline;
using Lines = std::vector<std::string>;
namespace c = constants;

// The limit for every request unless a test shortens it. The timeout test shows 0.01 expiring
// after 10 ms on the fixture's clock, so this is five seconds, which no test reaches because
// replies are fed in directly.
constexpr double flowTimeout = 5.0;

// Builds a success reply payload. With no argument only the status is set; otherwise the argument
// is spliced in raw as the response JSON, e.g. success(R"({"a":1})") gives
// {"status":"success","response":{"a":1}}.
std::string success(std::string_view response = {}) {
    if (response.empty()) return R"({"status":"success"})";
    return R"({"status":"success","response":)" + std::string(response) + "}";
}

// ScriptedDevice supplies the network client net, its scripted clients, the clock and the sent
// frames. Replies are delivered by the test, so a request's handler and events have run by the
// time reply returns and no await is needed. The base is built before the members, so auth is made
// on that net after the timeline has installed its recording analytics client.
class AuthenticationFlowTest : public ::testing::Test, protected ScriptedDevice {
protected:
    void SetUp() override {
        drain();  // the subscriptions take effect
        // Wires the logger with a fixed device address, since no real device listens here.
        Logger::shared().setLoggingObjects(net, internal::Access<ZelcoraAuthentication>::loggedSession(*auth), DeviceSnapshot{"10.0.0.5", 8080, std::nullopt});
        timeline.clear();
    }
    // The session is released before the network it holds through its ping subscription, and then
    // the queue drains so both can go.
    void TearDown() override {
        auth.reset();
        net.reset();
        drain();
    }

    // n indexes requests in the order they were written, as sent() does; operation names the
    // request being answered, and most tests answer an authenticate.
    void reply(std::size_t n, const std::string& payload, const std::string& operation = "authenticate") {
        ScriptedDevice::reply(n, payload, operation);
    }
    // Answers the request written last.
    void answerLast(const std::string& payload, const std::string& operation = "authenticate") {
        // Needs at least one written request.
        reply(sentCount() - 1, payload, operation);
    }
    // A session restored from kept tokens, as after an earlier login.
    void restore(bool byJWT = false) {
        // Makes both the user and the terminal without sending anything. byJWT selects the
        // jwtLogin action, which decides whether a later logout keeps the terminal connected.
        auth->terminal("term-old", "user-old", byJWT);
        timeline.clear();
    }

    Timeline timeline;
    std::shared_ptr<ZelcoraAuthentication> auth = ZelcoraAuthentication::create(net);
};

// ---- login and the one-time password ----------------------------------------

TEST_F(AuthenticationFlowTest, MobileLoginSendsTheLoginAndHandsBackTheSessionForVerification) {
    AuthAnswers<AuthenticationObjects> answers;
    auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, flowTimeout, answers.handler(timeline.sharedLines()));

    // The login goes out at once, before any reply.
    ASSERT_EQ(sentCount(), 1u);
    const auto frame = sent(0);
    EXPECT_EQ(frame.at("header").at("operation"), "authenticate");
    // A login carries no authInfo because there is no session token yet.
    EXPECT_FALSE(frame.at("header").as_object().contains("authInfo"));
    // The payload keys in order: the method, its string, then the two display flags, given here as
    // true and 30.
    EXPECT_EQ(boost::json::serialize(frame.at("payload")),
              R"({"authMethod":"mobile","authString":"+966500000001","enableUiDismiss":true,"finishTimeOut":30})");

    // Tokens in an OTP-step reply are not read.
    reply(0, success(R"({"userToken":"u1","terminalToken":"t1"})"));
    ASSERT_EQ(answers.count(), 1u);
    ASSERT_TRUE(answers.first());
    // Handing back the authentication object itself tells the caller that a one-time password must
    // be verified next.
    EXPECT_EQ(answers.first()->authentication(), auth);
    EXPECT_FALSE(answers.first()->user());
    EXPECT_FALSE(answers.first()->terminal());
    // A one-time-password login answers before it records userLoggedIn.
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userLoggedIn)}));
    EXPECT_FALSE(auth->user());
    EXPECT_FALSE(auth->terminal());
    // authAction and the kept mobile login data are what sendOTP and verify will use.
    EXPECT_EQ(auth->authAction(), AuthAction::login);
    ASSERT_TRUE(auth->authData());
    EXPECT_EQ(auth->authData()->method, AuthenticationMethod::mobile);
}

TEST_F(AuthenticationFlowTest, OneTimePasswordWithoutLoginDataIsRefusedBeforeSending) {
    AuthAnswers<bool> answers;
    auth->sendOTP(true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
    // Without kept login data there is nothing to send.
    EXPECT_EQ(sentCount(), 0u);
    // A refusal before sending records the request and its failure before the handler runs.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::authOTPRequested), std::string(c::authOTPRequestFailed), "handler"}));
    EXPECT_EQ(answers.failure(), "Failed to send the request. Reason: Invalid request.");
    // The recorded reason is the handler's text, character for character.
    EXPECT_EQ(testsupport::failureReason(timeline.named(c::authOTPRequestFailed).at(0)), answers.failure());
    // The action switches to sendOTP even though the request was refused.
    EXPECT_EQ(auth->authAction(), AuthAction::sendOTP);
}

TEST_F(AuthenticationFlowTest, OneTimePasswordResendRepeatsTheKeptLogin) {
    // Keeps login data only; nothing is sent until sendOTP.
    auth->authentication(LoginMethod::email("sara@example.com"));
    AuthAnswers<bool> answers;
    auth->sendOTP(false, 10, flowTimeout, answers.handler(timeline.sharedLines()));
    ASSERT_EQ(sentCount(), 1u);
    // The resend repeats the kept method and string with this call's flags, false and 10.
    EXPECT_EQ(boost::json::serialize(sent(0).at("payload")),
              R"({"authMethod":"email","authString":"sara@example.com","enableUiDismiss":false,"finishTimeOut":10})");

    reply(0, success());
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_TRUE(*answers.first());
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::authOTPRequested), "handler", std::string(c::authOTPSent)}));
    // A sent one-time password keeps the login data for verification.
    EXPECT_TRUE(auth->authData());
}

// A login that the connection refuses (here its client's queue is full)
// keeps nothing of its own and replaces nothing: the login data kept before
// stays, and the one-time password asked again repeats that.
TEST_F(AuthenticationFlowTest, ARefusedLoginKeepsNoLoginDataAndReplacesNone) {
    // Every write on the current client is refused, which is reported as too much waiting to be
    // sent.
    clients.last().refusesWrites = true;
    // Runs first with no login data kept, then with an email login kept beforehand.
    for (const bool keptBefore : {false, true}) {
        SCOPED_TRACE(keptBefore);
        if (keptBefore) auth->authentication(LoginMethod::email("sara@example.com"));
        timeline.clear();
        AuthAnswers<AuthenticationObjects> refused;
        auth->authenticate(LoginMethod::mobile("+966500000009"), true, 30, flowTimeout,
                           refused.handler(timeline.sharedLines()));
        ASSERT_EQ(refused.count(), 1u);
        // Only the prefix is checked: rfind from position 0 returns 0 exactly when the failure
        // starts with it.
        EXPECT_EQ(refused.failure().rfind("Failed to send the request. Reason: Too much is waiting to be sent: ", 0), 0u)
            << refused.failure();
        // A refused send records its failure before the handler, like other refusals before
        // sending.
        EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoginFailed), "handler"}));
        // The refused mobile login neither keeps itself nor clears what was kept.
        EXPECT_EQ(auth->authData().has_value(), keptBefore);
    }
    EXPECT_EQ(auth->authData()->string, "sara@example.com");
    clients.last().refusesWrites = false;
    auth->sendOTP(false, 10, flowTimeout, nullptr);
    // Refused writes are not counted as sent, so the resend is frame 0 and it repeats the kept
    // email.
    ASSERT_EQ(sentCount(), 1u);
    EXPECT_EQ(sent(0).at("payload").at("authString"), "sara@example.com");
}

TEST_F(AuthenticationFlowTest, VerificationMakesTheUserAndForgetsTheLoginData) {
    auth->authentication(LoginMethod::email("sara@example.com"));
    AuthAnswers<std::shared_ptr<ZelcoraUser>> answers;
    auth->verify("123456", true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
    ASSERT_EQ(sentCount(), 1u);
    const auto frame = sent(0);
    EXPECT_EQ(frame.at("header").at("operation"), "verify");
    // A verification is sent without authInfo, and its payload has five keys, the password among
    // them.
    EXPECT_FALSE(frame.at("header").as_object().contains("authInfo"));
    EXPECT_EQ(frame.at("payload").at("otp"), "123456");
    EXPECT_EQ(frame.at("payload").as_object().size(), 5u);

    reply(0, success(R"({"userToken":"u-77","userInfo":{"name":"Sara","email":"sara@example.com"}})"), "verify");
    ASSERT_EQ(answers.count(), 1u);
    ASSERT_TRUE(answers.first());
    const auto& user = *answers.first();
    // The answered user is the session's user, not a copy.
    EXPECT_EQ(user, auth->user());
    EXPECT_EQ(user->token(), "u-77");
    EXPECT_EQ(user->info()->name(), "Sara");
    // Verification forgets the login data.
    EXPECT_FALSE(auth->authData());
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::authVerificationRequested), std::string(c::authVerified), "handler"}));
    // The verified event already describes the new user.
    EXPECT_TRUE(testsupport::describes(timeline.named(c::authVerified).at(0), "User"));
}

// Reply-borne failures of a verification pass through the reply handling and
// the verification's own completion, and are recorded by each.
TEST_F(AuthenticationFlowTest, VerificationFailuresAreRecordedTwiceInTheirOrder) {
    struct Case {
        std::string_view name;
        std::string payload;
        std::string failure;
        Lines order;
    };
    const std::string requested(c::authVerificationRequested), failed(c::authVerificationFailed);
    // A success missing its user token is found while the reply is read, so both failure events
    // come before the handler. Wire failures, a success without a response and an undecodable
    // reply record once before the handler and once after it.
    const Case cases[] = {
        {"no user token", success(R"({"userInfo":{"name":"Sara"}})"),
         "Failed to receive a response. Reason: User token is missing for verification success.",
         {requested, failed, failed, "handler"}},
        {"wrong password", R"({"status":"failure","error":{"type":"invalidStatus","message":"Wrong OTP"}})",
         "Invalid status. Reason: Wrong OTP.", {requested, failed, "handler", failed}},
        {"success without response", success(),
         "Failed to receive a response. Reason: Verify result status is success but the response is missing.",
         {requested, failed, "handler", failed}},
        {"undecodable", R"({"status":"done"})", "Failed to parse the response. Reason: ",
         {requested, failed, "handler", failed}},
    };
    for (const Case& k : cases) {
        // Each case renews the login data so it does not depend on what the case before left
        // behind.
        auth->authentication(LoginMethod::mobile("+966500000001"));
        timeline.clear();
        // The new request's index is the current count, so each case answers its own frame.
        const std::size_t index = sentCount();
        AuthAnswers<std::shared_ptr<ZelcoraUser>> answers;
        auth->verify("000000", true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
        reply(index, k.payload, "verify");
        ASSERT_EQ(answers.count(), 1u) << k.name;
        // A prefix match, because the undecodable case appends the parser's message after "Reason:
        // ".
        EXPECT_TRUE(answers.failure().starts_with(k.failure)) << k.name << ": " << answers.failure();
        EXPECT_EQ(timeline.lines(), k.order) << k.name;
        // Every failure event, the first and the second, carries the handler's text.
        for (const auto& event : timeline.named(failed)) {
            EXPECT_EQ(testsupport::failureReason(event), answers.failure()) << k.name;
        }
        EXPECT_FALSE(auth->user()) << k.name;
        // A failed verification keeps the login data, which the loopback test's resend then relies
        // on.
        EXPECT_TRUE(auth->authData()) << k.name;
    }
}

TEST_F(AuthenticationFlowTest, JWTLoginWithATerminalMakesBothAndRecordsTheLoginTwice) {
    AuthAnswers<AuthenticationObjects> answers;
    // false and 0 are the display flags, sent as given.
    auth->authenticate(LoginMethod::jwt("eyJ.jwt.sig"), false, 0, flowTimeout, answers.handler(timeline.sharedLines()));
    reply(0, success(R"({"userToken":"u-9","terminalToken":"t-9","userInfo":{"name":"Omar"}})"));

    ASSERT_EQ(answers.count(), 1u);
    ASSERT_TRUE(answers.first());
    const auto& objects = *answers.first();
    // No authentication object comes back: a JWT login with a terminal is complete.
    EXPECT_FALSE(objects.authentication());
    ASSERT_TRUE(objects.user());
    ASSERT_TRUE(objects.terminal());
    EXPECT_EQ(objects.user(), auth->user());
    EXPECT_EQ(objects.terminal(), auth->terminal());
    EXPECT_EQ(objects.terminal()->token(), "t-9");
    EXPECT_EQ(objects.terminal()->userToken(), "u-9");
    // A completed JWT login forgets its login data, and the action stays jwtLogin.
    EXPECT_FALSE(auth->authData());
    EXPECT_EQ(auth->authAction(), AuthAction::jwtLogin);
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoggedIn), std::string(c::userLoggedIn), "handler"}));
    // The first is recorded before the terminal exists, the second after both.
    const auto loggedIn = timeline.named(c::userLoggedIn);
    EXPECT_FALSE(testsupport::describes(loggedIn.at(0), "Terminal"));
    EXPECT_TRUE(testsupport::describes(loggedIn.at(1), "Terminal"));
    EXPECT_TRUE(testsupport::describes(loggedIn.at(1), "User"));
}

TEST_F(AuthenticationFlowTest, JWTLoginWithoutATerminalCompletesAtTheFirstTerminalConnection) {
    // A restored terminal exists before the login.
    restore();
    const auto previous = auth->terminal();
    AuthAnswers<AuthenticationObjects> login;
    auth->authenticate(LoginMethod::jwt("eyJ.jwt.sig"), true, 30, flowTimeout, login.handler(timeline.sharedLines()));
    reply(0, success(R"({"userToken":"u-5"})"));
    ASSERT_TRUE(login.first());
    // A JWT reply without a terminal token hands back the terminal already in place.
    EXPECT_EQ(login.first()->terminal(), previous);
    EXPECT_EQ(login.first()->user()->token(), "u-5");
    // The JWT login data stays until a terminal connection completes the login.
    ASSERT_TRUE(auth->authData());
    EXPECT_EQ(auth->authData()->method, AuthenticationMethod::jwt);
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoggedIn), "handler"}));

    timeline.clear();
    AuthAnswers<std::shared_ptr<ZelcoraTerminal>> connection;
    auth->connectToTerminal("T1001", "u-5", true, 30, flowTimeout, connection.handler(timeline.sharedLines()));
    // The connection reply answers frame 1, since the login was frame 0.
    reply(1, success(R"({"userToken":"u-5","terminalToken":"t-1001"})"), "connectToTerminal");
    ASSERT_TRUE(connection.first());
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userLoggedIn), std::string(c::deviceConnectedToTerminal), "handler"}));
    EXPECT_FALSE(auth->authData());
}

TEST_F(AuthenticationFlowTest, ALoginReplyIsReadWithTheActionInForceWhenItArrives) {
    AuthAnswers<AuthenticationObjects> login;
    auth->authenticate(LoginMethod::jwt("eyJ.jwt.sig"), true, 30, flowTimeout, login.handler(timeline.sharedLines()));
    AuthAnswers<bool> resend;
    // With JWT login data kept, sendOTP replaces the action before the login's reply arrives.
    auth->sendOTP(true, 30, flowTimeout, resend.handler());
    EXPECT_EQ(auth->authAction(), AuthAction::sendOTP);
    timeline.clear();

    // The login reply is read as a one-time-password step: its tokens are ignored, nothing is
    // created and the authentication object comes back.
    reply(0, success(R"({"userToken":"u-9","terminalToken":"t-9"})"));
    ASSERT_TRUE(login.first());
    EXPECT_EQ(login.first()->authentication(), auth);
    EXPECT_FALSE(auth->user());
    EXPECT_FALSE(auth->terminal());
    // It is recorded as a password sent, after the handler.
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::authOTPSent)}));
}

TEST_F(AuthenticationFlowTest, LoginFailuresReachTheHandlerWithTheirTexts) {
    struct Case {
        std::string_view name;
        std::string payload;
        std::string failure;
        Lines order;
    };
    const std::string failed(c::userLoginFailed);
    // Wire failures and unreadable replies answer and then record; a success missing its user
    // token is found while the reply is read and records first. A busy error with a message reads
    // "Unknown" here too.
    const Case cases[] = {
        {"busy", R"({"status":"failure","error":{"type":"busy"}})", "Busy.", {"handler", failed}},
        {"busy with a message", R"({"status":"failure","error":{"type":"busy","message":"m"}})", "Unknown",
         {"handler", failed}},
        {"session expired", R"({"status":"failure","error":{"type":"sessionExpired","message":"Unknown JWT"}})",
         "Session expired. Reason: Unknown JWT.", {"handler", failed}},
        {"no user token", success(R"({"terminalToken":"t"})"),
         "Failed to receive a response. Reason: User token is missing for JWT login success.", {failed, "handler"}},
        {"undecodable", "not json", "Failed to parse the response. Reason: ", {"handler", failed}},
    };
    for (const Case& k : cases) {
        timeline.clear();
        const std::size_t index = sentCount();
        AuthAnswers<AuthenticationObjects> answers;
        auth->authenticate(LoginMethod::jwt("eyJ"), true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
        reply(index, k.payload);
        ASSERT_EQ(answers.count(), 1u) << k.name;
        EXPECT_TRUE(answers.failure().starts_with(k.failure)) << k.name << ": " << answers.failure();
        EXPECT_EQ(timeline.lines(), k.order) << k.name;
        // Only the first failure event is compared with the handler's text.
        const auto recorded = testsupport::failureReason(timeline.named(failed).at(0));
        EXPECT_EQ(recorded, answers.failure()) << k.name;
        // No user is left after any failed login.
        EXPECT_FALSE(auth->user()) << k.name;
    }
}

// A handler that asks for a new password changes what the session does next,
// not what the reply it heard was.
TEST_F(AuthenticationFlowTest, ALoginFailureIsRecordedAsOneWhateverItsHandlerAsksNext) {
    // Covers a wire failure and an unreadable reply, the two paths that answer before they record.
    for (const char* payload : {R"({"status":"failure","error":{"type":"busy"}})", "not json"}) {
        SCOPED_TRACE(payload);
        timeline.clear();
        const std::size_t index = sentCount();
        // The handler asks for a new password, which switches the action before the login's
        // failure is recorded.
        auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, flowTimeout,
                           [this](AuthResult<AuthenticationObjects>) { auth->sendOTP(true, 30, flowTimeout, nullptr); });
        reply(index, payload);
        // The failure is still recorded under the login, and only once.
        EXPECT_EQ(timeline.named(std::string(c::userLoginFailed)).size(), 1u);
        // The resend records no failure of the one-time password.
        EXPECT_TRUE(timeline.named(std::string(c::authOTPRequestFailed)).empty());
    }
}

TEST_F(AuthenticationFlowTest, ATimedOutLoginIsRecordedThenAnswered) {
    AuthAnswers<AuthenticationObjects> answers;
    // A limit of 0.01 seconds, reached by advancing the fixture's clock 10 ms; no reply is ever
    // given.
    auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, 0.01, answers.handler(timeline.sharedLines()));
    clock.advance(std::chrono::milliseconds(10));
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.failure(), "Request timed out. Reason: Processing time exceeded set timeout.");
    // A timeout records its failure before answering.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoginFailed), "handler"}));
}

TEST_F(AuthenticationFlowTest, AReplyAfterTheSessionIsGoneCallsNothing) {
    AuthAnswers<AuthenticationObjects> answers;
    auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
    // The request's id is taken before the session goes, so a matching reply can still be built.
    const std::string id = clients.writtenId(0);
    auth.reset();
    clients.frame(replyFrame(id, "authenticate", success()));
    drain();
    // With the session gone, the reply reaches no handler and records no event.
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_TRUE(timeline.lines().empty());
}

// ---- a session without a connection ------------------------------------------

// A session keeps the connection it was made on for as long as it lives (see
// the ping below), so only one made on none meets a connection that is gone.
TEST_F(AuthenticationFlowTest, EveryRequestRefusesWithoutAConnection) {
    // A session made on no connection; the rest of the test runs on it, and the fixture's net is
    // left untouched.
    auth = ZelcoraAuthentication::create(nullptr);
    // A restored user lets logout reach the connection check instead of failing as not logged in.
    auth->user("u-1");
    const std::string gone = "Failed to send the request. Reason: The associated ZelcoraDevice object is no longer in memory.";

    AuthAnswers<AuthenticationObjects> login;
    auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, flowTimeout, login.handler(timeline.sharedLines()));
    EXPECT_EQ(login.failure(), gone);
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoginFailed), "handler"}));

    timeline.clear();
    AuthAnswers<std::shared_ptr<ZelcoraUser>> verify;
    auth->verify("123456", true, 30, flowTimeout, verify.handler(timeline.sharedLines()));
    EXPECT_EQ(verify.failure(), gone);
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::authVerificationRequested), std::string(c::authVerificationFailed), "handler"}));

    timeline.clear();
    AuthAnswers<std::shared_ptr<ZelcoraTerminal>> connect;
    auth->connectToTerminal("T1", "u-1", true, 30, flowTimeout, connect.handler(timeline.sharedLines()));
    EXPECT_EQ(connect.failure(), gone);
    // A connection attempt records only its failure, with no request event.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::deviceTerminalConnectionFailed), "handler"}));

    // The logout answers first, then records.
    timeline.clear();
    AuthAnswers<bool> logout;
    auth->logout(true, 30, flowTimeout, logout.handler(timeline.sharedLines()));
    EXPECT_EQ(logout.failure(), gone);
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userLogoutFailed)}));
}

// ---- terminal connection --------------------------------------------------------

TEST_F(AuthenticationFlowTest, TerminalConnectionMakesATerminalFromTheReplysTokens) {
    restore();
    const auto user = auth->user();
    AuthAnswers<std::shared_ptr<ZelcoraTerminal>> answers;
    // The user token given here goes in the header, and the reply's tokens make the terminal.
    auth->connectToTerminal("T1001", "user-given", true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
    const auto frame = sent(0);
    EXPECT_EQ(frame.at("header").at("operation"), "connectToTerminal");
    // Only the given user token is sent, since there is no terminal token yet.
    EXPECT_EQ(boost::json::serialize(frame.at("header").at("authInfo")), R"({"userToken":"user-given"})");
    EXPECT_EQ(boost::json::serialize(frame.at("payload")),
              R"({"terminalID":"T1001","enableUiDismiss":true,"finishTimeOut":30})");

    reply(0, success(R"({"userToken":"user-reply","terminalToken":"t-1001"})"), "connectToTerminal");
    ASSERT_TRUE(answers.first());
    const auto& terminal = *answers.first();
    EXPECT_EQ(terminal, auth->terminal());
    EXPECT_EQ(terminal->token(), "t-1001");
    // The terminal's user token comes from the reply, not from the argument.
    EXPECT_EQ(terminal->userToken(), "user-reply");
    EXPECT_TRUE(terminal->isConnected());
    // Connecting keeps the session's existing user.
    EXPECT_EQ(auth->user(), user);
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::deviceConnectedToTerminal), "handler"}));
    // The connection event already describes the new terminal.
    EXPECT_TRUE(testsupport::describes(timeline.named(c::deviceConnectedToTerminal).at(0), "Terminal"));
}

TEST_F(AuthenticationFlowTest, TerminalConnectionFailuresLeaveTheTerminalAsItWas) {
    restore();
    const auto previous = auth->terminal();
    struct Case {
        std::string_view name;
        std::string payload;
        std::string failure;
        Lines order;
    };
    const std::string failed(c::deviceTerminalConnectionFailed);
    // Missing tokens are found while a success is read, so both failure events come before the
    // handler; wire failures record before and after it.
    const Case cases[] = {
        {"no user token", success(R"({"terminalToken":"t-2"})"),
         "Failed to receive a response. Reason: User token is missing for terminal connection success.",
         {failed, failed, "handler"}},
        // Handing back the previous terminal would look like a connection.
        {"no terminal token", success(R"({"userToken":"u-2"})"),
         "Failed to receive a response. Reason: Terminal token is missing for terminal connection success.",
         {failed, failed, "handler"}},
        {"busy terminal", R"({"status":"failure","error":{"type":"busy"}})", "Busy.", {failed, "handler", failed}},
        {"request cancelled", R"({"status":"failure","error":{"type":"requestCancelled"}})", "Request cancelled.",
         {failed, "handler", failed}},
    };
    for (const Case& k : cases) {
        timeline.clear();
        const std::size_t index = sentCount();
        AuthAnswers<std::shared_ptr<ZelcoraTerminal>> answers;
        auth->connectToTerminal("T2", "u-2", true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
        reply(index, k.payload, "connectToTerminal");
        ASSERT_EQ(answers.count(), 1u) << k.name;
        EXPECT_EQ(answers.failure(), k.failure) << k.name;
        EXPECT_EQ(timeline.lines(), k.order) << k.name;
        // A failed connection leaves the restored terminal in place.
        EXPECT_EQ(auth->terminal(), previous) << k.name;
    }
}

// ---- logout -------------------------------------------------------------------

TEST_F(AuthenticationFlowTest, LogoutWithoutAUserIsNotLoggedIn) {
    AuthAnswers<bool> answers;
    // Logging out with no user sends nothing and fails at once with notLoggedIn.
    auth->logout(true, 30, flowTimeout, answers.handler(timeline.sharedLines()));
    EXPECT_EQ(sentCount(), 0u);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(*answers.first().error().authError(), AuthenticationError::notLoggedIn());
    // A logout answers before it records, even when refused.
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userLogoutFailed)}));
    EXPECT_EQ(testsupport::failureReason(timeline.named(c::userLogoutFailed).at(0)), "Not logged in.");
}

TEST_F(AuthenticationFlowTest, LogoutEndsTheSessionAfterTheHandlerAndFailsTheOtherRequests) {
    restore();
    const auto user = auth->user();
    const auto terminal = auth->terminal();
    // What the device object sees when the forget event reaches it.
    Lines seen;
    // The observer records, at the moment the forget event reaches it, the reason's description
    // and the state of the terminal, the user and the session.
    net->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::forget}, "observer",
                                  [&](const auto&, const auto& reason, const auto&) {
                                      seen.push_back("forget " + reason->description() +
                                                     (terminal->isConnected() ? " terminal connected" : " terminal off") +
                                                     (user->isLoggedIn() ? " user in" : " user out") +
                                                     (auth->user() ? " session kept" : " session dropped"));
                                  });
    // Lets the subscription take effect before the logout is sent.
    drain();

    AuthAnswers<UserInfo> info;
    // A request still pending when the logout succeeds, to show that it gets failed.
    user->getInfo(true, 30, flowTimeout, info.handler());
    AuthAnswers<bool> logout;
    // The wrapping handler notes whether the user is still logged in when the application hears
    // the answer.
    auth->logout(false, 15, flowTimeout,
                 [&, inner = logout.handler(timeline.sharedLines())](AuthResult<bool> r) {
                     // The application hears first, with the session untouched.
                     seen.push_back(std::string("handler") + (user->isLoggedIn() ? " user in" : " user out"));
                     inner(std::move(r));
                 });
    // Frame 0 is the user info request and frame 1 is the forget.
    ASSERT_EQ(sentCount(), 2u);
    const auto frame = sent(1);
    EXPECT_EQ(frame.at("header").at("operation"), "forget");
    EXPECT_EQ(boost::json::serialize(frame.at("header").at("authInfo")), R"({"userToken":"user-old"})");
    // The display flags false and 15 go in the payload, and authInfo carries only the user token.
    EXPECT_EQ(boost::json::serialize(frame.at("payload")), R"({"enableUiDismiss":false,"finishTimeOut":15})");

    reply(1, success(), "forget");
    ASSERT_TRUE(logout.first());
    // Order: first the handler with the user still in, then the forget event with the terminal off
    // and the user out, but with the session's user not yet dropped.
    EXPECT_EQ(seen, (Lines{"handler user in", "forget Manual. terminal off user out session kept"}));
    ASSERT_EQ(info.count(), 1u);
    EXPECT_EQ(info.failure(), "Failed to receive a response. Reason: User has logged out. Case: Manual.");
    // By the time reply returns, the session holds no user, terminal or login data.
    EXPECT_FALSE(auth->user());
    EXPECT_FALSE(auth->terminal());
    EXPECT_FALSE(auth->authData());
    // The action returns to login.
    EXPECT_EQ(auth->authAction(), AuthAction::login);
    // Nothing is left pending: the failed user info request is removed.
    EXPECT_EQ(net->pendingRequestCount(), 0u);
}

TEST_F(AuthenticationFlowTest, ALogoutEndsTheSessionOfItsSendAndNothingStartedSince) {
    using Access = internal::Access<ZelcoraAuthentication>;
    const std::string jwtWithTerminal = success(R"({"userToken":"user-new","terminalToken":"term-new"})");
    const std::string jwtAlone = success(R"({"userToken":"user-new"})");
    struct Case {
        const char* name;
        // After the logout is sent (frame 1), from its handler when `fromHandler`.
        std::function<void(ZelcoraAuthentication&, AuthAnswers<AuthenticationObjects>&)> start;
        bool fromHandler;
        // The replies after the logout's, in order: frame index and payload.
        std::vector<std::pair<std::size_t, std::string>> replies;
        std::string sessionAfter;  // user and terminal tokens, and whether login data is kept
    };
    // A JWT login with fixed display flags; it becomes frame 2, after the user info and the
    // forget.
    auto jwtLogin = [](ZelcoraAuthentication& session, AuthAnswers<AuthenticationObjects>& login) {
        session.authenticate(LoginMethod::jwt("jwt-new"), false, 30, flowTimeout, login.handler());
    };
    // The first three cases vary the order in which the login and logout replies arrive; the last
    // two start from the logout's handler, after its reply.
    const std::vector<Case> cases{
        {"a JWT login sent after it, answered after it", jwtLogin, false, {{1, success()}, {2, jwtWithTerminal}},
         "user-new term-new no login data"},
        {"a JWT login sent after it, answered before it", jwtLogin, false, {{2, jwtWithTerminal}, {1, success()}},
         "user-new term-new no login data"},
        // Its JWT is kept until a terminal connection completes it.
        {"a JWT login without a terminal, answered before it", jwtLogin, false, {{2, jwtAlone}, {1, success()}},
         "user-new none login data kept"},
        {"a JWT login from its handler", jwtLogin, true, {{1, success()}, {2, jwtWithTerminal}},
         "user-new term-new no login data"},
        {"a terminal restored from its handler",
         [](ZelcoraAuthentication& session, auto&) { session.terminal("term-new", "user-new", false); }, true,
         {{1, success()}}, "user-new term-new no login data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's observer before a new one subscribes under the same name.
        net->unsubscribeToNetworkEvents("observer");
        // Each case gets a fresh session on the same connection, restored to user-old and
        // term-old.
        auth = ZelcoraAuthentication::create(net);
        restore();
        const auto oldUser = auth->user();
        const auto oldTerminal = auth->terminal();
        // The session that the clean-up ends and names, as the device object
        // will read it.
        std::vector<std::string> ending;
        net->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::forget}, "observer",
                                      [&, weak = std::weak_ptr(auth)](const auto&, const auto&, const auto&) {
                                          // The observer takes the session to end and records its
                                          // user and terminal tokens; the weak pointer keeps the
                                          // lambda from holding the session.
                                          const auto session = Access::takeSessionToEnd(*weak.lock());
                                          ending.push_back(session->user->token() + " " + session->terminal->token());
                                      });
        drain();
        // Frame numbers in the replies are relative to this count: 0 is the user info, 1 the
        // forget, 2 the login.
        const std::size_t first = sentCount();

        AuthAnswers<UserInfo> sentBefore;
        oldUser->getInfo(true, 30, flowTimeout, sentBefore.handler());
        AuthAnswers<AuthenticationObjects> login;
        AuthAnswers<bool> logout;
        auth->logout(true, 30, flowTimeout, [&, inner = logout.handler()](AuthResult<bool> r) {
            inner(std::move(r));
            // Starting from the handler sends the login only once the logout's reply arrives, so
            // its frame still comes third.
            if (c.fromHandler) c.start(*auth, login);
        });
        if (!c.fromHandler) c.start(*auth, login);
        for (const auto& [frame, payload] : c.replies) {
            // Frame 1 is answered as the forget, and any other frame as an authenticate.
            reply(first + frame, payload, frame == 1 ? "forget" : "authenticate");
        }

        ASSERT_EQ(logout.count(), 1u);
        EXPECT_TRUE(logout.first());
        ASSERT_EQ(sentBefore.count(), 1u);
        EXPECT_EQ(sentBefore.failure(), "Failed to receive a response. Reason: User has logged out. Case: Manual.");
        // Only the cases that answer a login check it.
        if (c.replies.size() > 1) {
            ASSERT_EQ(login.count(), 1u);
            EXPECT_TRUE(login.first()) << login.failure();
        }
        // Exactly one session is ended, the old one in every case, even when the new login was
        // answered first.
        EXPECT_EQ(ending, std::vector<std::string>{"user-old term-old"});
        // Marked under the action it had when the logout was sent.
        EXPECT_FALSE(oldUser->isLoggedIn());
        EXPECT_FALSE(oldTerminal->isConnected());
        const auto& user = auth->user();
        const auto& terminal = auth->terminal();
        // Encodes what the session holds afterwards, e.g. "user-new none login data kept" when a
        // JWT login without a terminal arrives before the logout's success.
        EXPECT_EQ((user ? user->token() : "none") + " " + (terminal ? terminal->token() : "none") +
                      (auth->authData() ? " login data kept" : " no login data"),
                  c.sessionAfter);
        // Whatever the session holds afterwards was not ended by the logout.
        EXPECT_TRUE(!user || user->isLoggedIn());
        EXPECT_TRUE(!terminal || terminal->isConnected());
        EXPECT_EQ(net->pendingRequestCount(), 0u);
    }
}

TEST_F(AuthenticationFlowTest, LogoutOfAJWTSessionKeepsTheTerminalConnected) {
    // Restored as opened by JWT.
    restore(true);
    const auto terminal = auth->terminal();
    const auto user = auth->user();
    AuthAnswers<bool> logout;
    auth->logout(true, 30, flowTimeout, logout.handler());
    // The forget reply's response is not read.
    reply(0, success(R"({"userToken":"ignored"})"), "forget");
    ASSERT_TRUE(logout.first());
    // The logout of a JWT session turns the user out but leaves its terminal connected.
    EXPECT_TRUE(terminal->isConnected());
    EXPECT_FALSE(user->isLoggedIn());
    // Unlike the other logouts, this one leaves the action at jwtLogin.
    EXPECT_EQ(auth->authAction(), AuthAction::jwtLogin);
}

// Whether a logout leaves the ended terminal connected is how the ended
// session was made, whatever login the application has sent since.
TEST_F(AuthenticationFlowTest, TheKindOfTheEndedSessionDecidesItsTerminalsFlag) {
    const std::string verified = success(R"({"userToken":"user-old","userInfo":{"name":"Sara"}})");
    const std::string connected = success(R"({"userToken":"user-old","terminalToken":"term-old"})");
    struct Case {
        const char* name;
        std::function<void()> open;  // a session with a terminal
        std::function<void(ZelcoraAuthentication&)> meanwhile;  // a login sent before the logout, never answered
        bool keepsConnected;
    };
    auto jwtLogin = [](ZelcoraAuthentication& session) {
        session.authenticate(LoginMethod::jwt("jwt-new"), false, 30, flowTimeout, nullptr);
    };
    auto mobileLogin = [](ZelcoraAuthentication& session) {
        session.authenticate(LoginMethod::mobile("+966500000002"), false, 30, flowTimeout, nullptr);
    };
    // The first three cases open a session by login and the last two by restoring; each then sends
    // a request of another kind that is never answered, and only the sessions opened by JWT keep
    // the terminal connected.
    const std::vector<Case> cases{
        {"verified one-time password, a JWT login sent",
         [&] {
             auth->authentication(LoginMethod::mobile("+966500000001"));
             // Verify needs login data, kept by the line before; answerLast then answers it.
             auth->verify("123456", false, 30, flowTimeout, nullptr);
             answerLast(verified, "verify");
             // A terminal connection for the verified user.
             auth->connectToTerminal("T1", "user-old", false, 30, flowTimeout, nullptr);
             answerLast(connected, "connectToTerminal");
         },
         jwtLogin, false},
        {"JWT login with a terminal, a mobile login sent",
         [&] {
             auth->authenticate(LoginMethod::jwt("jwt-old"), false, 30, flowTimeout, nullptr);
             answerLast(connected);
         },
         mobileLogin, true},
        {"JWT login completed by a terminal connection, a refused one-time password resend",
         [&] {
             auth->authenticate(LoginMethod::jwt("jwt-old"), false, 30, flowTimeout, nullptr);
             // A JWT reply with only a user token leaves the login pending until the connection
             // below.
             answerLast(success(R"({"userToken":"user-old"})"));
             auth->connectToTerminal("T1", "user-old", false, 30, flowTimeout, nullptr);
             answerLast(connected, "connectToTerminal");
         },
         [](ZelcoraAuthentication& session) { session.sendOTP(false, 30, flowTimeout, nullptr); }, true},
        {"restored, a JWT login sent", [&] { restore(false); }, jwtLogin, false},
        {"restored after a JWT login, a mobile login sent", [&] { restore(true); }, mobileLogin, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case on the same connection; answerLast always answers the newest
        // frame.
        auth = ZelcoraAuthentication::create(net);
        c.open();
        const auto user = auth->user();
        const auto terminal = auth->terminal();
        // Each opening must leave a user and a connected terminal, or the flag checked below would
        // mean nothing.
        ASSERT_TRUE(user && terminal);
        ASSERT_TRUE(terminal->isConnected());
        c.meanwhile(*auth);
        AuthAnswers<bool> logout;
        auth->logout(false, 30, flowTimeout, logout.handler());
        answerLast(success(), "forget");
        ASSERT_TRUE(logout.first());
        EXPECT_FALSE(user->isLoggedIn());
        EXPECT_EQ(terminal->isConnected(), c.keepsConnected);
    }
}

// A session ends once: a logout whose session has already ended when its
// success comes answers true and ends, tells and fails nothing more. The
// first fails every request of the session, sent before it or after.
TEST_F(AuthenticationFlowTest, ALogoutOfASessionThatHasEndedEndsNothingMore) {
    restore();
    const auto user = auth->user();
    const auto terminal = auth->terminal();
    // Counts forget events; only one is published across both logouts.
    std::size_t forgets = 0;
    net->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::forget}, "observer",
                                  [&](const auto&, const auto&, const auto&) { ++forgets; });
    drain();

    AuthAnswers<UserInfo> before, between;
    user->getInfo(true, 30, flowTimeout, before.handler());
    AuthAnswers<bool> first, second;
    auth->logout(true, 30, flowTimeout, first.handler());
    // Sent after the first logout, in the same session.
    user->getInfo(true, 30, flowTimeout, between.handler());
    auth->logout(true, 30, flowTimeout, second.handler());
    // Frames: 0 user info, 1 first logout, 2 user info, 3 second logout.
    ASSERT_EQ(sentCount(), 4u);

    reply(1, success(), "forget");
    ASSERT_TRUE(first.first());
    EXPECT_EQ(forgets, 1u);
    EXPECT_EQ(before.failure(), "Failed to receive a response. Reason: User has logged out. Case: Manual.");
    ASSERT_EQ(between.count(), 1u) << "sent after the logout in its session, it fails with it";
    EXPECT_EQ(between.failure(), "Failed to receive a response. Reason: User has logged out. Case: Manual.");
    EXPECT_EQ(second.count(), 0u) << "a logout of the session hears its own reply";
    // A session restored before the second reply is not the one it was sent for.
    const auto restored = auth->terminal("term-new", "user-new", false);
    AuthAnswers<UserInfo> restoredInfo;
    auth->user()->getInfo(true, 30, flowTimeout, restoredInfo.handler());

    reply(3, success(), "forget");
    ASSERT_EQ(second.count(), 1u);
    EXPECT_TRUE(second.first());
    // The second success publishes no forget event.
    EXPECT_EQ(forgets, 1u);
    EXPECT_EQ(before.count(), 1u);
    EXPECT_EQ(between.count(), 1u);
    EXPECT_EQ(restoredInfo.count(), 0u) << "the second logout fails nothing of the restored session";
    // The restored session's user info request stays pending.
    EXPECT_EQ(net->pendingRequestCount(), 1u);
    EXPECT_EQ(auth->terminal(), restored);
    EXPECT_TRUE(restored->isConnected());
    EXPECT_TRUE(auth->user()->isLoggedIn());
}

// What a terminal connection or a restored user joins, and what a logout's
// end ends: the session of the request, the kind of the last login, the
// terminal the session had when its end was decided.
TEST_F(AuthenticationFlowTest, WhatJoinsASessionAndWhatItsEndEnds) {
    using Access = internal::Access<ZelcoraAuthentication>;
    // A connection reply naming user-new and term-new, used by every row.
    const std::string connected = success(R"({"userToken":"user-new","terminalToken":"term-new"})");
    struct Row {
        const char* name;
        // Acts on the session; returns what the application saw, in words.
        std::function<std::string()> act;
        std::string saw;
    };
    // Describes a terminal by its token and connection flag, e.g. "term-new on".
    auto state = [](const std::shared_ptr<ZelcoraTerminal>& terminal) {
        return terminal->token() + (terminal->isConnected() ? " on" : " off");
    };
    // Describes the session's current user and terminal tokens, e.g. "now user-new at term-new".
    auto current = [](ZelcoraAuthentication& auth) {
        return "now " + (auth.user() ? auth.user()->token() : std::string("no user")) + " at " +
               (auth.terminal() ? auth.terminal()->token() : std::string("none"));
    };
    // Sends a logout, runs fromHandler from its handler when given, then answers it with a
    // success.
    auto logout = [this](std::function<void()> fromHandler = nullptr) {
        auth->logout(true, 30, flowTimeout, [fromHandler](AuthResult<bool>) {
            if (fromHandler) fromHandler();
        });
        answerLast(success(), "forget");
    };
    // A terminal connection, answered as the device connects it; the
    // terminal it hands back, or none.
    std::string heard;
    auto connect = [&](std::function<void()> beforeTheReply = nullptr) {
        AuthAnswers<std::shared_ptr<ZelcoraTerminal>> answers;
        auth->connectToTerminal("T2", "user-new", true, 30, flowTimeout, answers.handler());
        if (beforeTheReply) beforeTheReply();
        answerLast(connected, "connectToTerminal");
        // heard is "nothing" when there is no answer, "terminal" on success and otherwise the
        // failure text; the return is the terminal only on success.
        heard = !answers.answered() ? "nothing" : answers.first() ? "terminal" : answers.failure();
        return answers.answered() && answers.first() ? *answers.first() : nullptr;
    };
    const std::vector<Row> rows{
        {"a connection answered after a forced end of the session it was sent in",
         [&] {
             restore();
             // The session the connection was sent in is ended as forced before its reply arrives.
             connect([this] { Access::end(*auth, *Access::currentSession(*auth), LogoutReason::forced); });
             return heard + " " + current(*auth);
         },
         "Failed to receive a response. Reason: User has logged out. Case: Forced. now no user at none"},
        {"a connection answered into a session with no user",
         [&] {
             // A fresh session has no user; the connection reply creates one together with the
             // terminal.
             const auto terminal = connect();
             const std::string joined = current(*auth);
             logout();
             return joined + ", then " + (terminal ? state(terminal) : heard);
         },
         "now user-new at term-new, then term-new off"},
        {"a user restored once a JWT session ended, a connection, a logout",
         [&] {
             // A JWT session ended by logout. The user restored afterwards joins under the same
             // jwtLogin action, so the later logout leaves the new terminal on.
             restore(true);
             logout();
             auth->user("user-new");
             const auto terminal = connect();
             logout();
             return terminal ? state(terminal) : heard;
         },
         "term-new on"},
        {"the terminal cleared from the logout's handler",
         [&] {
             restore();
             const auto terminal = auth->terminal();
             // The terminal is dropped from the logout's handler, yet the logout still turns off
             // the terminal the session had when its end was decided.
             logout([this] { Access::dropTerminal(*auth); });
             return state(terminal) + " " + current(*auth);
         },
         "term-old off now no user at none"},
        {"a logout's success with metadata; a terminal restored on hearing it",
         [&] {
             restore();
             const auto old = auth->terminal();
             std::shared_ptr<ZelcoraTerminal> restored;
             // As the device does before it tells the application the status.
             net->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::metadataUpdate}, "status", [&](auto&, auto&, auto&) {
                 Access::noteFrameEnd(*auth);
                 restored = auth->terminal("term-status", "user-old", false);
             });
             drain();
             auth->logout(true, 30, flowTimeout, nullptr);
             auto frame = replyFrame(clients.writtenId(sentCount() - 1), "forget", success());
             // Attaches device metadata to the forget reply so that a metadataUpdate event is
             // published for it.
             frame["header"].as_object()["metadata"] = testsupport::deviceMetadata();
             clients.frame(frame);
             // The subscription is removed once the frame has been delivered, so later rows have
             // no status subscriber.
             net->unsubscribeToNetworkEvents("status");
             drain();
             return state(old) + ", " + state(restored) + " " + current(*auth) +
                    (auth->user() && auth->user()->isLoggedIn() ? " logged in" : " not logged in");
         },
         "term-old off, term-status on now user-old at term-status logged in"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh session on the same connection.
        auth = ZelcoraAuthentication::create(net);
        EXPECT_EQ(row.act(), row.saw);
    }
}

TEST_F(AuthenticationFlowTest, AFailedLogoutChangesNothing) {
    restore();
    const auto user = auth->user();
    AuthAnswers<bool> logout;
    auth->logout(true, 30, flowTimeout, logout.handler(timeline.sharedLines()));
    reply(0, R"({"status":"failure","error":{"type":"serverError","message":"down"}})", "forget");
    EXPECT_EQ(logout.failure(), "Server error. Reason: down.");
    // A failed logout answers and then records its failure.
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userLogoutFailed)}));
    // The session, its user and its terminal are untouched.
    EXPECT_EQ(auth->user(), user);
    EXPECT_TRUE(user->isLoggedIn());
    EXPECT_TRUE(auth->terminal()->isConnected());
}

// ---- restoring a session ------------------------------------------------------

TEST_F(AuthenticationFlowTest, RestoringKeepsAnExistingUserAndMakesANewTerminalEachTime) {
    // A user restored on an empty session takes this token.
    const auto first = auth->user("kept-user");
    EXPECT_EQ(first->token(), "kept-user");
    // A second restore returns the same user and ignores the new token.
    EXPECT_EQ(auth->user("other"), first);

    auth = ZelcoraAuthentication::create(net);
    // Restoring a terminal also makes the user from its user token when none exists; false leaves
    // the action at login.
    const auto t1 = auth->terminal("t-1", "u-1", false);
    ASSERT_TRUE(auth->user());
    EXPECT_EQ(auth->user()->token(), "u-1");
    EXPECT_EQ(auth->authAction(), AuthAction::login);
    // Each terminal restore makes a new terminal, keeps the existing user and sets the action from
    // byJWT.
    const auto t2 = auth->terminal("t-2", "u-2", true);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(auth->terminal(), t2);
    EXPECT_EQ(auth->user()->token(), "u-1");
    EXPECT_EQ(auth->authAction(), AuthAction::jwtLogin);
    // The replaced terminal is not disconnected.
    EXPECT_TRUE(t1->isConnected());
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_TRUE(timeline.lines().empty());
}

// ---- the device's ping --------------------------------------------------------

TEST_F(AuthenticationFlowTest, APingIsAnsweredWithTheSessionsTokens) {
    // With no session, the pong is sent with an empty authInfo and no payload.
    net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::ping, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(sentCount(), 1u);
    auto pong = sent(0);
    EXPECT_EQ(pong.at("header").at("operation"), "pong");
    EXPECT_EQ(boost::json::serialize(pong.at("header").at("authInfo")), "{}");
    EXPECT_FALSE(pong.contains("payload"));

    restore();
    // After a restore, the pong carries both tokens.
    net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::ping, std::nullopt, std::nullopt, std::nullopt);
    pong = sent(1);
    EXPECT_EQ(boost::json::serialize(pong.at("header").at("authInfo")),
              R"({"userToken":"user-old","terminalToken":"term-old"})");
    // A pong expects no reply, so nothing stays pending, and pings record no events.
    EXPECT_EQ(net->pendingRequestCount(), 0u);
    EXPECT_TRUE(timeline.lines().empty());
}

TEST_F(AuthenticationFlowTest, TheSessionKeepsItsConnectionForAsLongAsItLives) {
    const std::weak_ptr<ZelcoraNetwork> connection = net;
    // Drops the test's own reference; the session still holds the connection.
    net.reset();
    drain();
    ASSERT_FALSE(connection.expired()) << "the ping subscription holds the connection";

    // The device's ping is still answered on it.
    clients.frame(boost::json::object{{"header", {{"id", "p-1"}, {"type", "request"}, {"operation", "ping"}}}});
    ASSERT_EQ(sentCount(), 1u);
    EXPECT_EQ(sent(0).at("header").at("operation"), "pong");

    // Neither keeps the other once the session goes.
    auth.reset();
    drain();
    // Once the session and its subscription go, nothing holds the connection.
    EXPECT_TRUE(connection.expired());
}

TEST_F(AuthenticationFlowTest, ADestroyedSessionSaysSoAndNoLongerAnswersPings) {
    // Captures console lines while it lives, so the destruction message can be found.
    CapturedConsole console;
    auth.reset();
    EXPECT_TRUE(console.contains("Auth deinit"));
    drain();
    // The destroyed session's subscription is gone after the drain, so the ping gets no pong.
    net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::ping, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(sentCount(), 0u);
}

}  // namespace
}  // namespace zelcora
