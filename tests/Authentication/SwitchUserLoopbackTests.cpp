// Switching user: a login started from the logout's own handler, over the
// real WebSocket client against the device simulator. The logout ends the
// session it was sent for and the requests that were waiting then; the new
// login is the device's to answer.

#include "Connectivity/DeviceFixture.hpp"
#include "Support/Answers.hpp"

#include <zelcora/ZelcoraAuthentication.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::Script;
using testsupport::drain;
using testsupport::property;
using testsupport::runUntil;

const std::string switchSaraMobile = "+966500000001";
const std::string switchSaraToken = "user-token-sara";
const std::string switchFrontDeskToken = "terminal-token-T1001";

template <class T>
using Answers = testsupport::Answers<AuthResult<T>>;

class SwitchUserTest : public testsupport::DeviceTest {
public:
    // Sara logged in by one-time password and connected to the front desk,
    // with a terminal list request that the device holds back.
    void openSessionWithARequestInFlight() {
        connect();
        Answers<AuthenticationObjects> login;
        device->login(LoginMethod::mobile(switchSaraMobile), false, 30, 2.0, login.handler());
        ASSERT_TRUE(runUntil([&] { return login.answered(); }));
        ASSERT_TRUE(login.first()) << login.failure();
        Answers<std::shared_ptr<ZelcoraUser>> verified;
        device->auth()->verify("123456", false, 30, 2.0, verified.handler());
        ASSERT_TRUE(runUntil([&] { return verified.answered(); }));
        ASSERT_TRUE(verified.first()) << verified.failure();
        oldUser = *verified.first();
        Answers<std::shared_ptr<ZelcoraTerminal>> connected;
        device->connectToTerminal("T1001", switchSaraToken, false, 30, 2.0, connected.handler());
        ASSERT_TRUE(runUntil([&] { return connected.answered(); }));
        ASSERT_TRUE(connected.first()) << connected.failure();
        oldTerminal = *connected.first();
        drain();

        simulator.scriptNext("terminalList", Script{}.after(1500ms));
        oldUser->getTerminalList(false, 30, 3.0, [notes = notes()](AuthResult<std::vector<UserMerchant>> r) {
            notes->push_back("terminal list: " + (r ? std::string("merchants") : r.error().description()));
        });
        ASSERT_TRUE(simulator.waitForOperation("terminalList", 2s, [] { drain(); }));

        device->onLogout = [notes = notes()](const auto& user, const auto& terminal, LogoutReason reason) {
            notes->push_back("onLogout: " + user.value_or("none") + " " + terminal.value_or("none") + " " +
                             reason.description());
        };
        device->onTerminalDisconnect = [notes = notes()](const auto& terminal) {
            notes->push_back("onTerminalDisconnect: " + terminal.value_or("none"));
        };
        telemetry.journal->order.clear();
        telemetry.clearEvents();
    }

    // The timeline: analytics events and the test's notes, as they came.
    std::shared_ptr<std::vector<std::string>> notes() const {
        return std::shared_ptr<std::vector<std::string>>(telemetry.journal, &telemetry.journal->order);
    }

    std::shared_ptr<ZelcoraUser> oldUser;
    std::shared_ptr<ZelcoraTerminal> oldTerminal;
};

TEST_F(SwitchUserTest, ALoginFromTheLogoutHandlerIsAnsweredByTheDevice) {
    struct Case {
        const char* name;
        LoginMethod method;
        // What the login's handler sees once the device answered.
        std::string answer;
        // The analytics events from the logout's answer on, with the notes.
        std::vector<std::string> timeline;
    };
    const std::string logoutFailed = "terminal list: Failed to receive a response. Reason: User has logged out. "
                                     "Case: Manual.";
    const std::vector<std::string> sessionEnd{
        "logout handler: true",
        "event: ios_user_login_requested",
        "onLogout: " + switchSaraToken + " " + switchFrontDeskToken + " Manual.",
        "onTerminalDisconnect: " + switchFrontDeskToken,
        "event: ios_user_logged_out",
        "event: ios_user_terminal_list_request_failed",
        logoutFailed,
    };
    auto then = [&](std::vector<std::string> rest) {
        auto all = sessionEnd;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const std::vector<Case> cases{
        {"mobile", LoginMethod::mobile("+966500000002"), "one-time password sent",
         then({"login handler", "event: ios_user_logged_in"})},
        {"JWT", LoginMethod::jwt("jwt-omar"), "user-token-omar at terminal-token-T1001",
         then({"event: ios_user_logged_in", "event: ios_user_logged_in", "login handler"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openSessionWithARequestInFlight();
        if (HasFatalFailure()) return;

        Answers<AuthenticationObjects> login;
        Answers<bool> logout;
        device->logout(false, 30, 2.0, [&, notes = notes(), record = logout.handler()](AuthResult<bool> r) {
            notes->push_back("logout handler: " + std::string(r && *r ? "true" : r ? "false" : r.error().description()));
            record(std::move(r));
            device->login(c.method, false, 30, 2.0, [notes, record = login.handler()](AuthResult<AuthenticationObjects> r) {
                notes->push_back("login handler");
                record(std::move(r));
            });
        });
        telemetry.journal->order.clear();  // the logout's request event
        ASSERT_TRUE(runUntil([&] { return login.answered(); }));
        ASSERT_TRUE(logout.answered());
        ASSERT_TRUE(login.first()) << login.failure();
        const AuthenticationObjects& objects = *login.first();
        EXPECT_EQ(objects.authentication() ? "one-time password sent"
                                           : objects.user()->token() + " at " +
                                                 (objects.terminal() ? objects.terminal()->token() : "none"),
                  c.answer);
        EXPECT_EQ(telemetry.journal->order, c.timeline);

        // The ended session, marked under the action it had: a login by
        // one-time password, whose terminal is no longer connected.
        EXPECT_FALSE(oldUser->isLoggedIn());
        EXPECT_FALSE(oldTerminal->isConnected());
        const auto* loggedOut = telemetry.last("ios_user_logged_out");
        ASSERT_TRUE(loggedOut);
        const Property* terminalBlock = property(*loggedOut, "Terminal");
        ASSERT_TRUE(terminalBlock && terminalBlock->as<Properties>());
        EXPECT_EQ(*terminalBlock->as<Properties>()->at("Connected").as<std::string>(), "false");

        if (objects.authentication()) {
            // The new login's data outlived the old session's end.
            Answers<std::shared_ptr<ZelcoraUser>> verified;
            objects.authentication()->verify("123456", false, 30, 2.0, verified.handler());
            ASSERT_TRUE(runUntil([&] { return verified.answered(); }));
            ASSERT_TRUE(verified.first()) << verified.failure();
            EXPECT_EQ((*verified.first())->token(), "user-token-omar");
        }
        EXPECT_EQ(device->auth()->user() ? device->auth()->user()->token() : "none", "user-token-omar");
        for (const auto& frame : simulator.frames()) EXPECT_EQ(frame.problem, "") << frame.operation;

        device->disconnect();
        drain();
    }
}

}  // namespace
}  // namespace zelcora
