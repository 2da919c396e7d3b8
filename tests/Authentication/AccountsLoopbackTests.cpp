// The account flows end to end: the authentication and user objects over the
// real WebSocket client against the device simulator on loopback, each with
// its analytics events in order and each failure with its exact text.

#include <zelcora/ZelcoraAuthentication.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Authentication/AuthenticationAccess.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Constants.hpp"

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::DeviceSimulator;
using simulator::Script;
using testsupport::AuthAnswers;
using testsupport::drain;
using testsupport::runUntil;
using testsupport::Timeline;
using Lines = std::vector<std::string>;
namespace c = constants;

// Each request's time limit. The flow tests show a limit of 0.01 expiring after the clock moves 10
// ms, so this is three seconds, longer than the 2000 ms delay scripted below.
constexpr double loopbackTimeout = 3.0;
// Verifying with it succeeds against the simulator's sample user, while "000000" is refused as a
// wrong one-time password.
const std::string samplePassword = "123456";  // the sample book's password
// Sara's user token as the simulator hands it out; verified users and terminal connections are
// checked against it.
const std::string saraToken = "user-token-sara";

// Fixture for one test: a fresh simulator, a network client made on its address and port, and an
// authentication object on that client. Members are built in declaration order, so the timeline
// installs its recording analytics client before anything can log, and the simulator exists before
// the client reads its address and port.
class AccountsLoopbackTest : public ::testing::Test {
protected:
    // Connects and wires the logger before clearing the timeline, so nothing the setup records
    // shows up in a test's expected lines.
    void SetUp() override {
        drain();
        // A fatal assertion here stops the test before its body runs when the simulator cannot be
        // reached.
        ASSERT_TRUE(testsupport::connectAndWait(*net));
        // Hands the logger the network, the session the authentication object logs under, and the
        // simulator's address and port.
        Logger::shared().setLoggingObjects(net, internal::Access<ZelcoraAuthentication>::loggedSession(*auth),
                                           DeviceSnapshot{device.address(), device.port(), std::nullopt});
        timeline.clear();
    }
    // The flow tests show that the authentication object holds the connection through its ping
    // subscription, so it is released first; the drain afterwards lets both actually go.
    void TearDown() override {
        auth.reset();
        net.reset();
        drain();
    }

    // Runs the queue until the first answer arrives. A timeout only adds a non-fatal failure, so
    // callers that need success wrap the result in ASSERT_TRUE; its bool conversion is true on
    // success.
    template <class T>
    const AuthResult<T>& await(const AuthAnswers<T>& answers) {
        EXPECT_TRUE(runUntil([&] { return answers.count() > 0; }));
        return answers.first();
    }
    // A verified mobile login of the sample user Sara.
    std::shared_ptr<ZelcoraUser> signIn() {
        // Login and then verification, the same two steps the first test checks event by event.
        // Any failure is only an expectation, so the test goes on and the returned user may be
        // empty.
        AuthAnswers<AuthenticationObjects> login;
        auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, loopbackTimeout, login.handler());
        EXPECT_TRUE(await(login));
        AuthAnswers<std::shared_ptr<ZelcoraUser>> verified;
        auth->verify(samplePassword, true, 30, loopbackTimeout, verified.handler());
        EXPECT_TRUE(await(verified));
        // Clears sign-in's events so callers' timelines start with their own request.
        timeline.clear();
        return auth->user();
    }

    Timeline timeline;
    DeviceSimulator device;
    std::shared_ptr<ZelcoraNetwork> net = ZelcoraNetwork::create(device.address(), device.port());
    std::shared_ptr<ZelcoraAuthentication> auth = ZelcoraAuthentication::create(net);
};

TEST_F(AccountsLoopbackTest, MobileLoginWithAOneTimePasswordAndItsVerification) {
    AuthAnswers<AuthenticationObjects> login;
    auth->authenticate(LoginMethod::mobile("+966500000001"), true, 30, loopbackTimeout, login.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(login));
    // For a one-time-password login the answer hands back the authentication object itself, the
    // signal that verification comes next.
    EXPECT_EQ(login.first()->authentication(), auth);
    // The login's handler runs before its userLoggedIn event, while the verification below records
    // both of its events before its handler.
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userLoggedIn)}));

    timeline.clear();
    AuthAnswers<std::shared_ptr<ZelcoraUser>> verified;
    auth->verify(samplePassword, true, 30, loopbackTimeout, verified.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(verified));
    const auto& user = *verified.first();
    EXPECT_EQ(user->token(), saraToken);
    EXPECT_EQ(user->info()->name(), "Sara Ali");
    EXPECT_EQ(user->info()->email(), "sara@example.com");
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::authVerificationRequested), std::string(c::authVerified), "handler"}));
    // Every frame the simulator received must carry an empty problem; the operation names any that
    // does not.
    for (const auto& frame : device.frames()) EXPECT_EQ(frame.problem, "") << frame.operation;
}

TEST_F(AccountsLoopbackTest, EmailLoginSurvivesAWrongPasswordAndAResend) {
    // Keeps the email as login data without sending anything, so sendOTP below has something to
    // repeat.
    auth->authentication(LoginMethod::email("sara@example.com"));
    AuthAnswers<bool> sent;
    auth->sendOTP(false, 10, loopbackTimeout, sent.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(sent));
    EXPECT_TRUE(*sent.first());
    // sendOTP records its request, then answers, then records the password as sent.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::authOTPRequested), "handler", std::string(c::authOTPSent)}));

    timeline.clear();
    AuthAnswers<std::shared_ptr<ZelcoraUser>> wrong;
    auth->verify("000000", true, 30, loopbackTimeout, wrong.handler(timeline.sharedLines()));
    // No assertion on the answer: a failure is expected, and its text is checked next.
    await(wrong);
    EXPECT_EQ(wrong.failure(), "Invalid status. Reason: Wrong one-time password.");
    const std::string failed(c::authVerificationFailed);
    // The failure event is recorded once by the reply handling before the handler and once by the
    // verification's completion after it.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::authVerificationRequested), failed, "handler", failed}));

    // The device forgets a password once it was tried; ask for a new one.
    AuthAnswers<bool> resent;
    auth->sendOTP(false, 10, loopbackTimeout, resent.handler());
    ASSERT_TRUE(await(resent));
    AuthAnswers<std::shared_ptr<ZelcoraUser>> verified;
    auth->verify(samplePassword, true, 30, loopbackTimeout, verified.handler());
    ASSERT_TRUE(await(verified)) << verified.failure();
    EXPECT_EQ((*verified.first())->token(), saraToken);
    // A successful verification forgets the kept login data.
    EXPECT_FALSE(auth->authData());
}

TEST_F(AccountsLoopbackTest, UnknownLoginsFailWithTheDevicesReason) {
    struct Case {
        LoginMethod method;
        std::string failure;
    };
    // The device's reasons end in a full stop, and the SDK adds its own.
    const Case cases[] = {
        {LoginMethod::mobile("+10000000000"), "Invalid status. Reason: Unknown user."},
        {LoginMethod::jwt("jwt-nobody"), "Session expired. Reason: The token is not valid."},
    };
    // Each case clears the timeline first, since the fixture's timeline spans the whole loop.
    for (const Case& k : cases) {
        timeline.clear();
        AuthAnswers<AuthenticationObjects> login;
        auth->authenticate(k.method, true, 30, loopbackTimeout, login.handler(timeline.sharedLines()));
        await(login);
        EXPECT_EQ(login.failure(), k.failure);
        // For these refusals the handler runs before the single userLoginFailed event.
        EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userLoginFailed)}));
        // The event's Failure Reason is the same text the caller heard.
        EXPECT_EQ(testsupport::failureReason(timeline.named(c::userLoginFailed).at(0)), k.failure);
    }
}

TEST_F(AccountsLoopbackTest, JWTLoginThatBringsItsTerminal) {
    AuthAnswers<AuthenticationObjects> login;
    auth->authenticate(LoginMethod::jwt("jwt-omar"), true, 30, loopbackTimeout, login.handler(timeline.sharedLines()));
    // The simulator answers jwt-omar with both a user token and a terminal token.
    ASSERT_TRUE(await(login));
    const auto& objects = *login.first();
    EXPECT_EQ(objects.user()->token(), "user-token-omar");
    ASSERT_TRUE(objects.terminal());
    EXPECT_EQ(objects.terminal()->token(), "terminal-token-T1001");
    // No authentication object comes back: a JWT login needs no verification step.
    EXPECT_FALSE(objects.authentication());
    // userLoggedIn is recorded twice, before the terminal exists and again once both exist, and
    // then the handler runs.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoggedIn), std::string(c::userLoggedIn), "handler"}));
}

TEST_F(AccountsLoopbackTest, JWTLoginWithoutATerminalThenATerminalConnection) {
    AuthAnswers<AuthenticationObjects> login;
    auth->authenticate(LoginMethod::jwt("jwt-sara"), true, 30, loopbackTimeout, login.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(login));
    // jwt-sara brings no terminal, so the login stays incomplete until a terminal connection
    // completes it.
    EXPECT_FALSE(login.first()->terminal());
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userLoggedIn), "handler"}));

    timeline.clear();
    AuthAnswers<std::shared_ptr<ZelcoraTerminal>> connected;
    auth->connectToTerminal("T1001", saraToken, true, 30, loopbackTimeout, connected.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(connected)) << connected.failure();
    EXPECT_EQ((*connected.first())->token(), "terminal-token-T1001");
    EXPECT_EQ((*connected.first())->userToken(), saraToken);
    // The pending JWT login is recorded as logged in when the terminal connection completes it,
    // before the connection's own event.
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userLoggedIn), std::string(c::deviceConnectedToTerminal), "handler"}));
    // Completing the JWT login forgets its login data.
    EXPECT_FALSE(auth->authData());
}

TEST_F(AccountsLoopbackTest, TerminalConnectionRefusals) {
    signIn();
    struct Case {
        std::string tid;
        std::string failure;
    };
    const std::string failed(c::deviceTerminalConnectionFailed);
    // T1002 is listed as busy in the terminal list checked below and refuses with a bare "Busy.";
    // T9999 is unknown to the simulator.
    for (const Case& k : {Case{"T1002", "Busy."}, Case{"T9999", "Invalid status. Reason: Unknown terminal."}}) {
        timeline.clear();
        AuthAnswers<std::shared_ptr<ZelcoraTerminal>> connected;
        auth->connectToTerminal(k.tid, saraToken, true, 30, loopbackTimeout, connected.handler(timeline.sharedLines()));
        await(connected);
        EXPECT_EQ(connected.failure(), k.failure);
        // A refusal from the device records the failure both before and after the handler.
        EXPECT_EQ(timeline.lines(), (Lines{failed, "handler", failed}));
        // signIn made no terminal, and a refusal sets none.
        EXPECT_FALSE(auth->terminal());
    }
}

TEST_F(AccountsLoopbackTest, UserInfoTerminalListAndDisconnectionFromTheTerminal) {
    const auto user = signIn();
    AuthAnswers<std::shared_ptr<ZelcoraTerminal>> connected;
    auth->connectToTerminal("T1001", user->token(), true, 30, loopbackTimeout, connected.handler());
    ASSERT_TRUE(await(connected));
    const auto terminal = *connected.first();
    drain();  // the terminal's subscription takes effect
    timeline.clear();

    AuthAnswers<UserInfo> info;
    user->getInfo(true, 30, loopbackTimeout, info.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(info));
    EXPECT_EQ(info.first()->mobile(), "+966500000001");
    // User info records its request, answers, then records the receipt; the terminal list below
    // records its receipt before the handler instead.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userInfoRequested), "handler", std::string(c::userInfoReceived)}));

    timeline.clear();
    AuthAnswers<std::vector<UserMerchant>> list;
    user->getTerminalList(true, 30, loopbackTimeout, list.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(list));
    const auto& merchants = *list.first();
    // The simulator's book has two merchants. The second lacks an Arabic name and its first
    // terminal has no name, so both optionals read empty.
    ASSERT_EQ(merchants.size(), 2u);
    EXPECT_EQ(merchants[0].name().english(), "Simulator Store");
    EXPECT_EQ(merchants[0].terminals().at(1).tid(), "T1002");
    EXPECT_EQ(merchants[0].terminals().at(1).busy(), true);
    EXPECT_FALSE(merchants[1].name().arabic());
    EXPECT_FALSE(merchants[1].terminals().at(0).name());
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userTerminalListRequested), std::string(c::userTerminalListReceived), "handler"}));

    timeline.clear();
    AuthAnswers<bool> disconnected;
    user->disconnectFromCurrentTerminal(true, 30, loopbackTimeout, disconnected.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(disconnected));
    // Disconnecting turns the terminal off but keeps the user logged in.
    EXPECT_FALSE(terminal->isConnected());
    EXPECT_TRUE(user->isLoggedIn());
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::userDisconnectionFromCurrentTerminalRequested), "handler",
                                       std::string(c::userDisconnectedFromCurrentTerminal)}));
    for (const auto& frame : device.frames()) EXPECT_EQ(frame.problem, "") << frame.operation;
}

TEST_F(AccountsLoopbackTest, LogoutFailsTheRequestsInFlight) {
    const auto user = signIn();
    // Holds the next terminal list reply for 2000 ms, inside the three-second limit, so the
    // request is still pending when the logout goes out.
    device.scriptNext("terminalList", Script{}.after(2000ms));
    AuthAnswers<std::vector<UserMerchant>> list;
    user->getTerminalList(true, 30, loopbackTimeout, list.handler());
    // Waits until the simulator has received the list request, draining the client's queue while
    // it waits, so the logout cannot overtake it.
    ASSERT_TRUE(device.waitForOperation("terminalList", 2s, [] { drain(); }));

    timeline.clear();
    AuthAnswers<bool> logout;
    auth->logout(true, 30, loopbackTimeout, logout.handler(timeline.sharedLines()));
    ASSERT_TRUE(await(logout));
    // The logout fails the pending list request exactly once, with the Manual case.
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list.failure(), "Failed to receive a response. Reason: User has logged out. Case: Manual.");
    EXPECT_FALSE(user->isLoggedIn());
    EXPECT_FALSE(auth->user());
    // Only the logout's handler writes a note. The list request's failure event follows it, so the
    // session's requests are failed after the logout has been answered.
    EXPECT_EQ(timeline.lines(), (Lines{"handler", std::string(c::userTerminalListRequestFailed)}));

    // Logged out: the user refuses at once.
    AuthAnswers<UserInfo> refused;
    // No await: once logged out, the user refuses at once, before anything is sent.
    user->getInfo(true, 30, loopbackTimeout, refused.handler());
    EXPECT_EQ(refused.failure(), "Failed to send the request. Reason: User is logged out.");
}

TEST_F(AccountsLoopbackTest, LogoutByTheDevice) {
    const auto user = signIn();
    // The simulator never answers this userInfo, so only the unsolicited logout below can end it.
    device.scriptNext("userInfo", Script::never());
    AuthAnswers<UserInfo> info;
    user->getInfo(true, 30, loopbackTimeout, info.handler());
    ASSERT_TRUE(device.waitForOperation("userInfo", 2s, [] { drain(); }));

    ASSERT_TRUE(device.sendUnsolicited("logout"));
    ASSERT_TRUE(runUntil([&] { return info.count() > 0; }));
    // A logout started by the device fails pending requests with the "Terminal requested" case.
    EXPECT_EQ(info.failure(), "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.");
    EXPECT_FALSE(user->isLoggedIn());
}

TEST_F(AccountsLoopbackTest, ABusyReplyLogsTheUserOut) {
    const auto user = signIn();
    // The reply carries a busy authorization, which logs the user out with the Busy case.
    device.scriptNext("userInfo", Script{}.withAuthorization("busy"));
    AuthAnswers<UserInfo> info;
    user->getInfo(true, 30, loopbackTimeout, info.handler(timeline.sharedLines()));
    await(info);
    EXPECT_EQ(info.failure(), "Failed to receive a response. Reason: User has logged out. Case: Busy.");
    EXPECT_FALSE(user->isLoggedIn());
    // Here the failure event comes before the handler.
    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::userInfoRequested), std::string(c::userInfoRequestFailed), "handler"}));
}

TEST_F(AccountsLoopbackTest, EveryWireErrorReachesTheCallerWithItsText) {
    const auto user = signIn();
    struct Case {
        std::string type;
        std::optional<std::string> message;
        std::string failure;
    };
    // Each wire error type maps to its own sentence, with "Reason: message." appended when a
    // message is given, even an empty one; a busy error with a message reads "Unknown".
    const Case cases[] = {
        {"busy", std::nullopt, "Busy."},
        {"busy", "Terminal in use", "Unknown"},
        {"sessionExpired", "Log in again", "Session expired. Reason: Log in again."},
        {"serverError", std::nullopt, "Server error."},
        {"invalidStatus", "", "Invalid status. Reason: ."},
        {"unsupportedRequest", std::nullopt, "Unsupported request."},
        {"requestCancelled", std::nullopt, "Request cancelled."},
    };
    for (const Case& k : cases) {
        // scriptNext shapes only the next terminalList, so each case scripts its own failure.
        device.scriptNext("terminalList", Script::failure(k.type, k.message));
        timeline.clear();
        AuthAnswers<std::vector<UserMerchant>> list;
        user->getTerminalList(true, 30, loopbackTimeout, list.handler(timeline.sharedLines()));
        await(list);
        EXPECT_EQ(list.failure(), k.failure) << k.type;
        // The application and the analytics read the same text.
        EXPECT_EQ(testsupport::failureReason(timeline.named(c::userTerminalListRequestFailed).at(0)), k.failure)
            << k.type;
    }
}

TEST_F(AccountsLoopbackTest, ASessionRestoredFromKeptTokensWorksWithoutALogin) {
    // Restores a session from kept tokens. The terminal call also makes the user from the user
    // token, and true marks the session as opened by JWT.
    const auto terminal = auth->terminal("terminal-token-T1001", "user-token-omar", true);
    // A user already exists, so the argument is ignored and Omar's user comes back.
    const auto user = auth->user("ignored: a user exists");
    EXPECT_EQ(user->token(), "user-token-omar");
    // Restoring sends nothing and records nothing.
    EXPECT_TRUE(device.frames().empty());
    EXPECT_TRUE(timeline.lines().empty());

    AuthAnswers<UserInfo> info;
    user->getInfo(true, 30, loopbackTimeout, info.handler());
    ASSERT_TRUE(await(info)) << info.failure();
    EXPECT_EQ(info.first()->name(), "Omar Hassan");

    // A session opened by JWT keeps its terminal's flag through a logout.
    AuthAnswers<bool> logout;
    auth->logout(true, 30, loopbackTimeout, logout.handler());
    ASSERT_TRUE(await(logout));
    EXPECT_TRUE(terminal->isConnected());
    EXPECT_FALSE(user->isLoggedIn());
}

TEST_F(AccountsLoopbackTest, TheDevicesPingIsAnsweredWithTheSessionsTokens) {
    auth->terminal("terminal-token-T1001", "user-token-omar", false);
    ASSERT_TRUE(device.sendUnsolicited("ping"));
    // Waits for the simulator to receive the client's pong, draining in the meantime; the result
    // is the received frame or empty.
    const auto pong = device.waitForOperation("pong", 2s, [] { drain(); });
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->problem, "");
    // authInfo lists the user token and then the terminal token.
    EXPECT_EQ(boost::json::serialize(pong->json->at("header").at("authInfo")),
              R"({"userToken":"user-token-omar","terminalToken":"terminal-token-T1001"})");
}

}  // namespace
}  // namespace zelcora
