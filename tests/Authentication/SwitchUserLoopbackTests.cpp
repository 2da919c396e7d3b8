// Switching user over the real WebSocket client against the device
// simulator: a logout ends the session it was sent for and the requests that
// were waiting then, and the device's own logout what was waiting when it
// came; what the application starts meanwhile, from its own code, a handler
// or a callback, is the device's to answer.

#include "Connectivity/DeviceFixture.hpp"
#include "Support/Answers.hpp"

#include <zelcora/ZelcoraAuthentication.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::Script;
using testsupport::drain;
using testsupport::property;
using testsupport::runFor;
using testsupport::runUntil;

const std::string switchSaraMobile = "+966500000001";
const std::string switchSaraToken = "user-token-sara";
const std::string switchFrontDeskToken = "terminal-token-T1001";

template <class T>
using Answers = testsupport::Answers<AuthResult<T>>;

class SwitchUserTest : public testsupport::DeviceTest {
public:
    // Sara logged in by one-time password and connected to `terminalID`
    // (the front desk unless told), with a terminal list request that the
    // device holds back as `hold` says.
    void openSessionWithARequestInFlight(const std::string& terminalID = "T1001",
                                         Script hold = Script{}.after(1500ms)) {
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
        device->connectToTerminal(terminalID, switchSaraToken, false, 30, 2.0, connected.handler());
        ASSERT_TRUE(runUntil([&] { return connected.answered(); }));
        ASSERT_TRUE(connected.first()) << connected.failure();
        oldTerminal = *connected.first();
        drain();

        simulator.scriptNext("terminalList", std::move(hold));
        const std::size_t listsBefore = framesOf("terminalList");
        oldUser->getTerminalList(false, 30, 3.0, [notes = notes()](AuthResult<std::vector<UserMerchant>> r) {
            notes->push_back("terminal list: " + (r ? std::string("merchants") : r.error().description()));
        });
        ASSERT_TRUE(simulator.waitForOperation("terminalList", 2s, [] { drain(); }, listsBefore));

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

    std::size_t framesOf(std::string_view operation) const {
        std::size_t count = 0;
        for (const auto& frame : simulator.frames()) count += frame.operation == operation ? 1 : 0;
        return count;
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

// What a handler received, as the timeline shows it.
std::string said(bool value) { return value ? "true" : "false"; }
std::string said(const AuthenticationObjects& objects) {
    if (objects.authentication()) return "one-time password sent";
    return objects.user()->token() + " at " + (objects.terminal() ? objects.terminal()->token() : "none");
}
std::string said(const std::vector<UserMerchant>&) { return "merchants"; }
std::string said(const std::shared_ptr<ZelcoraTerminal>& terminal) { return terminal->token(); }

// The user and terminal that an "ios_user_logged_out" event describes.
std::string describedSession(const testsupport::RecordedEvent& event) {
    std::string text = "no user";
    if (const Property* user = property(event, "User"); user && user->as<Properties>()) {
        const Property& info = user->as<Properties>()->at("Info");
        text = info.as<Properties>() ? *info.as<Properties>()->at("Name").as<std::string>() : "a user";
    }
    const Property* terminal = property(event, "Terminal");
    if (!terminal || !terminal->as<Properties>()) return text + ", no terminal";
    return text + ", terminal connected " + *terminal->as<Properties>()->at("Connected").as<std::string>();
}

// What onStatusChange was told, as the timeline shows it.
std::string describedStatus(const DeviceStatus& status) {
    return std::string(status.appStatus ? rawValue(*status.appStatus) : "no status") + ", battery " +
           (status.batteryInfo ? status.batteryInfo->level.value_or("none") : "none");
}

class SessionEndTest : public SwitchUserTest {
public:
    // A handler that writes "<name>: <what it received>" on the timeline,
    // and then does `then`.
    template <class T>
    AuthHandler<T> heard(const std::string& name, std::function<void()> then = nullptr) {
        return [name, then, notes = notes()](AuthResult<T> r) {
            notes->push_back(name + ": " + (r ? said(*r) : r.error().description()));
            if (then) then();
        };
    }
    // How many answers the handler of that name wrote on the timeline.
    std::size_t answersOf(const std::string& name) const {
        std::size_t count = 0;
        for (const auto& line : telemetry.journal->order) count += line.starts_with(name + ": ") ? 1 : 0;
        return count;
    }

    // Runs until each handler named has answered, and a little longer, time
    // for an answer too many.
    void awaitAnswers(const std::vector<std::string>& handlers) {
        EXPECT_TRUE(runUntil([&] {
            return std::all_of(handlers.begin(), handlers.end(),
                               [&](const std::string& name) { return answersOf(name) > 0; });
        }));
        runFor(mainQueue(), 100ms);
    }
    // What each "ios_user_logged_out" describes, in order.
    std::vector<std::string> loggedOutDescriptions() const {
        std::vector<std::string> described;
        for (const auto& event : telemetry.journal->events)
            if (event.name == "ios_user_logged_out") described.push_back(describedSession(event));
        return described;
    }

    void loginAsOmar() {
        device->login(LoginMethod::jwt("jwt-omar"), false, 30, 2.0, heard<AuthenticationObjects>("login"));
    }
    void logout(const std::string& name, std::function<void()> then = nullptr) {
        device->logout(false, 30, 2.0, heard<bool>(name, std::move(then)));
    }

    std::shared_ptr<ZelcoraUser> restored;

    // Every terminal the application got, the session's first.
    std::vector<std::shared_ptr<ZelcoraTerminal>> kept;
    void connectTo(const std::string& terminalID, std::function<void()> then = nullptr) {
        auto heardIt = heard<std::shared_ptr<ZelcoraTerminal>>("connect", std::move(then));
        device->connectToTerminal(terminalID, switchSaraToken, false, 30, 2.0,
                                  [this, heardIt](AuthResult<std::shared_ptr<ZelcoraTerminal>> r) {
                                      if (r) kept.push_back(*r);
                                      heardIt(std::move(r));
                                  });
    }
    // Sara's session restored from kept tokens, on `terminalToken`.
    void restore(const std::string& terminalToken, bool isJWTAuthenticated = false) {
        kept.push_back(device->terminal(terminalToken, switchSaraToken, isJWTAuthenticated));
    }
    std::string keptTerminals() const {
        std::string text;
        for (const auto& terminal : kept) {
            text += (text.empty() ? "" : ", ") + terminal->token() + (terminal->isConnected() ? " connected" : " off");
        }
        return text;
    }

    // The session the device object holds now, and the state of its objects.
    std::string currentSession() const {
        const auto& user = device->auth()->user();
        const auto& terminal = device->auth()->terminal();
        return (user ? user->token() + (user->isLoggedIn() ? " logged in" : " logged out") : "no user") + ", " +
               (terminal ? terminal->token() + (terminal->isConnected() ? " connected" : " not connected")
                         : "no terminal");
    }
};

TEST_F(SessionEndTest, ALogoutEndsTheSessionOfItsSendAndNothingTheApplicationStartedSince) {
    const std::string sara = switchSaraToken;
    const std::string omar = "user-token-omar";
    const std::string ended = "terminal-token-T2001";
    const std::string frontDesk = switchFrontDeskToken;
    const std::string manual = "Failed to receive a response. Reason: User has logged out. Case: Manual.";
    const std::string byDevice = "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.";
    // What the session's end tells, in its order: the callbacks with the
    // ended session's tokens, its event, and the request it had in flight.
    auto endOf = [&](const std::string& failure, const std::string& reason = "Manual.") {
        return std::vector<std::string>{"onLogout: " + sara + " " + ended + " " + reason,
                                        "onTerminalDisconnect: " + ended, "event: ios_user_logged_out",
                                        "event: ios_user_terminal_list_request_failed", "terminal list: " + failure};
    };
    const std::vector<std::string> omarLoggedIn{"event: ios_user_logged_in", "event: ios_user_logged_in",
                                                "login: " + omar + " at " + frontDesk};
    // The device's own logout: onLogout starts new work before the rest.
    auto deviceEndAfterOnLogout = endOf(byDevice, "Terminal requested.");
    deviceEndAfterOnLogout.erase(deviceEndAfterOnLogout.begin());
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };

    struct Row {
        const char* name;
        std::function<void(SessionEndTest&)> act;
        std::vector<std::string> handlers;  // each answered exactly once
        std::vector<std::string> timeline;
        std::string sessionAfter;                 // the device's current user and terminal
        std::vector<std::string> loggedOutEvents;  // what each "ios_user_logged_out" describes
        // How many times onLogout and onTerminalDisconnect each ran: Sara's
        // session ends once, or not at all.
        std::size_t ends = 1;
    };
    const std::vector<Row> rows{
        {"a JWT login sent right after the logout, the logout answered first",
         [](SessionEndTest& t) {
             t.logout("logout");
             t.loginAsOmar();
         },
         {"logout", "login", "terminal list"},
         join({{"event: ios_user_logout_requested", "event: ios_user_login_requested", "logout: true"},
               endOf(manual),
               omarLoggedIn}),
         omar + " logged in, " + frontDesk + " connected",
         {"Sara Ali, terminal connected false"}},
        {"the same, the logout answered 300 ms late: after the login",
         [](SessionEndTest& t) {
             t.simulator.scriptNext("forget", Script{}.after(300ms));
             t.logout("logout");
             t.loginAsOmar();
         },
         {"logout", "login", "terminal list"},
         join({{"event: ios_user_logout_requested", "event: ios_user_login_requested"},
               omarLoggedIn,
               {"logout: true"},
               endOf(manual)}),
         omar + " logged in, " + frontDesk + " connected",
         {"Sara Ali, terminal connected false"}},
        {"a login and a second logout from the first logout's handler",
         [](SessionEndTest& t) {
             t.logout("logout", [&t] {
                 t.loginAsOmar();
                 // Still the ended session's: it carries Sara's token.
                 t.logout("second logout");
             });
         },
         {"logout", "login", "second logout", "terminal list"},
         // The second finds Sara's session ended by the first: it tells nothing more.
         join({{"event: ios_user_logout_requested", "logout: true", "event: ios_user_login_requested",
                "event: ios_user_logout_requested"},
               endOf(manual),
               omarLoggedIn,
               {"second logout: true"}}),
         omar + " logged in, " + frontDesk + " connected",
         {"Sara Ali, terminal connected false"}},
        {"the device's own logout; a login, a restore and its request from onLogout",
         [](SessionEndTest& t) {
             t.device->onLogout = [&t, notes = t.notes()](const auto& user, const auto& terminal, LogoutReason r) {
                 notes->push_back("onLogout: " + user.value_or("none") + " " + terminal.value_or("none") + " " +
                                  r.description());
                 t.loginAsOmar();
                 // Kept by the test: the login's user takes its place in the session.
                 t.restored = t.device->user(switchSaraToken);
                 t.restored->getTerminalList(false, 30, 2.0,
                                             t.heard<std::vector<UserMerchant>>("restored terminal list"));
             };
             ASSERT_TRUE(t.simulator.sendUnsolicited("logout"));
         },
         {"login", "restored terminal list", "terminal list"},
         join({{"onLogout: " + sara + " " + ended + " Terminal requested.", "event: ios_user_login_requested",
                "event: ios_user_terminal_list_requested"},
               deviceEndAfterOnLogout,
               omarLoggedIn,
               {"event: ios_user_terminal_list_received", "restored terminal list: merchants"}}),
         omar + " logged in, " + frontDesk + " connected",
         // Taken before the clean-up: the terminal was still connected.
         {"Sara Ali, terminal connected true"}},
        {"a terminal restored from the logout's handler",
         [](SessionEndTest& t) {
             t.logout("logout", [&t] { t.device->terminal("terminal-token-T1001", "user-token-omar", false); });
         },
         {"logout", "terminal list"},
         join({{"event: ios_user_logout_requested", "logout: true"}, endOf(manual)}),
         // Made once the end had begun: a session of its own, with its own user.
         omar + " logged in, " + frontDesk + " connected",
         {"Sara Ali, terminal connected false"}},
        {"two logouts before the first reply, the device answering both",
         [](SessionEndTest& t) {
             t.logout("logout");
             t.logout("second logout");
         },
         {"logout", "second logout", "terminal list"},
         join({{"event: ios_user_logout_requested", "event: ios_user_logout_requested", "logout: true"},
               endOf(manual),
               {"second logout: true"}}),
         "no user, no terminal",
         {"Sara Ali, terminal connected false"}},
        // A forced logout fails nothing; the logout's success then ends
        // nothing more, but still fails what was sent before it.
        {"a forced logout from the logout's handler",
         [](SessionEndTest& t) { t.logout("logout", [&t] { t.device->forceLogout(); }); },
         {"logout", "terminal list"},
         {"event: ios_user_logout_requested", "logout: true", "onLogout: " + sara + " " + ended + " Forced.",
          "onTerminalDisconnect: " + ended, "event: ios_device_forced_logout",
          "event: ios_user_terminal_list_request_failed", "terminal list: " + manual},
         "no user, no terminal",
         {}},
        {"a forced logout while the logout is in flight",
         [](SessionEndTest& t) {
             t.logout("logout");
             t.device->forceLogout();
         },
         {"logout", "terminal list"},
         {"event: ios_user_logout_requested", "onLogout: " + sara + " " + ended + " Forced.",
          "onTerminalDisconnect: " + ended, "event: ios_device_forced_logout", "logout: true",
          "event: ios_user_terminal_list_request_failed", "terminal list: " + manual},
         "no user, no terminal",
         {}},
        // The logout ends a session made by one-time password, whatever
        // kind of login waits for its reply meanwhile.
        {"a JWT login sent before the logout, the device answering both in turn",
         [](SessionEndTest& t) {
             t.loginAsOmar();
             t.logout("logout");
         },
         {"login", "logout", "terminal list"},
         join({{"event: ios_user_login_requested", "event: ios_user_logout_requested"},
               omarLoggedIn,
               {"logout: true"},
               endOf(manual)}),
         omar + " logged in, " + frontDesk + " connected",
         {"Sara Ali, terminal connected false"}},
        {"the device's own logout with a new battery level; a JWT login from onStatusChange",
         [](SessionEndTest& t) {
             t.device->onStatusChange = [&t, notes = t.notes()](const DeviceStatus& status) {
                 notes->push_back("onStatusChange: " + describedStatus(status));
                 if (status.batteryInfo && status.batteryInfo->level == "20") t.loginAsOmar();
             };
             ASSERT_TRUE(t.simulator.sendUnsolicited("logout", {{"battery_level", "20"}}));
         },
         {"login", "terminal list"},
         join({{"onStatusChange: foreground, battery 20", "event: ios_user_login_requested",
                "onLogout: " + sara + " " + ended + " Terminal requested."},
               deviceEndAfterOnLogout,
               {"onStatusChange: foreground, battery 80"},
               omarLoggedIn}),
         omar + " logged in, " + frontDesk + " connected",
         {"Sara Ali, terminal connected true"}},
        {"metadata saying the device paused; a request from onStatusChange",
         [](SessionEndTest& t) {
             t.device->onStatusChange = [&t, notes = t.notes()](const DeviceStatus& status) {
                 notes->push_back("onStatusChange: " + describedStatus(status));
                 if (status.appStatus == AppStatus::background) {
                     t.oldUser->getTerminalList(false, 30, 2.0, t.heard<std::vector<UserMerchant>>("paused list"));
                 }
             };
             ASSERT_TRUE(t.simulator.sendMetadataUpdate({{"appStatus", "paused"}}));
         },
         {"paused list", "terminal list"},
         {"onStatusChange: background, battery 80", "event: ios_user_terminal_list_requested",
          "event: ios_user_terminal_list_request_failed",
          "terminal list: Failed to receive a response. Reason: Terminal is paused.",
          "onStatusChange: foreground, battery 80", "event: ios_user_terminal_list_received", "paused list: merchants"},
         sara + " logged in, " + ended + " connected",
         {},
         0},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device->onStatusChange = nullptr;
        openSessionWithARequestInFlight("T2001", Script::never());
        if (HasFatalFailure()) return;
        restored.reset();

        row.act(*this);
        if (HasFatalFailure()) return;
        awaitAnswers(row.handlers);

        EXPECT_EQ(telemetry.journal->order, row.timeline);
        for (const auto& name : row.handlers) EXPECT_EQ(answersOf(name), 1u) << name;
        EXPECT_EQ(answersOf("onLogout"), row.ends);
        EXPECT_EQ(answersOf("onTerminalDisconnect"), row.ends);
        // The ended session, marked as the kind of session it was: a login
        // by one-time password, whose terminal is off.
        EXPECT_EQ(oldUser->isLoggedIn(), row.ends == 0);
        EXPECT_EQ(oldTerminal->isConnected(), row.ends == 0);
        EXPECT_EQ(currentSession(), row.sessionAfter);
        if (restored) {
            EXPECT_TRUE(restored->isLoggedIn()) << "a user restored from onLogout is not the ended one";
        }
        EXPECT_EQ(loggedOutDescriptions(), row.loggedOutEvents);
        for (const auto& frame : simulator.frames()) EXPECT_EQ(frame.problem, "") << frame.operation;

        device->disconnect();
        drain();
    }
}

// A terminal connected or restored into a session before its end is decided
// (the logout's reply, the device's frame) ends with it, and the callbacks
// name it; one made once the end has begun is a session of its own, which a
// later logout ends as any other.
TEST_F(SessionEndTest, ATerminalThatJoinsASessionBeforeItsEndEndsWithIt) {
    const std::string sara = switchSaraToken;
    const std::string first = "terminal-token-T2001";
    const std::string second = switchFrontDeskToken;
    const std::string restoredThere = "terminal-token-T3";
    const std::string manual = "Failed to receive a response. Reason: User has logged out. Case: Manual.";
    const std::string byDevice = "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.";
    // The end of a session: the callbacks with its tokens and its event, then
    // the request Sara's session had in flight when it was the one ending.
    auto endOf = [](const std::string& user, const std::string& terminal, const std::string& reason,
                    const std::string& failure = {}) {
        std::vector<std::string> lines{"onLogout: " + user + " " + terminal + " " + reason,
                                       "onTerminalDisconnect: " + terminal, "event: ios_user_logged_out"};
        if (!failure.empty()) {
            lines.push_back("event: ios_user_terminal_list_request_failed");
            lines.push_back("terminal list: " + failure);
        }
        return lines;
    };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    auto afterTheEnd = [](SessionEndTest& t) {
        ASSERT_TRUE(runUntil([&] { return t.answersOf("onTerminalDisconnect") > 0; }));
    };

    struct Row {
        const char* name;
        std::function<void(SessionEndTest&)> act;
        std::vector<std::string> handlers;  // each answered exactly once
        std::vector<std::string> timeline;
        std::string keptTerminals;  // each terminal the application got: the replaced ones keep their flag
        std::vector<std::string> loggedOutEvents;  // what each "ios_user_logged_out" describes
    };
    const std::vector<Row> rows{
        {"a terminal connection, then a logout; the device answers the connection first",
         [](SessionEndTest& t) {
             t.connectTo("T1001");
             t.logout("logout");
         },
         {"connect", "logout", "terminal list"},
         join({{"event: ios_device_terminal_connection_requested", "event: ios_user_logout_requested",
                "event: ios_device_connected_to_terminal", "connect: " + second, "logout: true"},
               endOf(sara, second, "Manual.", manual)}),
         first + " connected, " + second + " off",
         {"Sara Ali, terminal connected false"}},
        {"a logout, a terminal restored for Sara, a second logout; the device answers both",
         [&](SessionEndTest& t) {
             t.logout("logout");
             t.restore(second);
             t.logout("second logout");
         },
         {"logout", "second logout", "terminal list"},
         join({{"event: ios_user_logout_requested", "event: ios_user_logout_requested", "logout: true"},
               endOf(sara, second, "Manual.", manual),
               {"second logout: true"}}),
         first + " connected, " + second + " off",
         {"Sara Ali, terminal connected false"}},
        // The device answers the logouts in turn, the connection before either.
        {"a logout held back, a terminal connection answered, a second logout from its handler",
         [](SessionEndTest& t) {
             t.simulator.scriptNext("forget", Script{}.after(300ms));
             t.simulator.scriptNext("forget", Script{}.after(600ms));
             t.logout("logout");
             t.connectTo("T1001", [&t] { t.logout("second logout"); });
         },
         {"connect", "logout", "second logout", "terminal list"},
         join({{"event: ios_user_logout_requested", "event: ios_device_terminal_connection_requested",
                "event: ios_device_connected_to_terminal", "connect: " + second, "event: ios_user_logout_requested",
                "logout: true"},
               endOf(sara, second, "Manual.", manual),
               {"second logout: true"}}),
         first + " connected, " + second + " off",
         {"Sara Ali, terminal connected false"}},
        {"the device's logout with a new battery level; a terminal restored from onStatusChange, logged out later",
         [&](SessionEndTest& t) {
             t.device->onStatusChange = [&t, restoredThere, notes = t.notes()](const DeviceStatus& status) {
                 notes->push_back("onStatusChange: " + describedStatus(status));
                 if (status.batteryInfo && status.batteryInfo->level == "20") t.restore(restoredThere);
             };
             ASSERT_TRUE(t.simulator.sendUnsolicited("logout", {{"battery_level", "20"}}));
             afterTheEnd(t);
             t.logout("later logout");
         },
         {"later logout", "terminal list"},
         join({{"onStatusChange: foreground, battery 20"},
               endOf(sara, first, "Terminal requested.", byDevice),
               {"event: ios_user_logout_requested", "onStatusChange: foreground, battery 80", "later logout: true"},
               endOf(sara, restoredThere, "Manual.")}),
         first + " off, " + restoredThere + " off",
         // The device's logout is described before its clean-up.
         {"Sara Ali, terminal connected true", "a user, terminal connected false"}},
        // The connection, sent once the JWT session has ended, opens a
        // session of its own, of the kind of the login started since.
        {"a JWT session logged out; then a mobile login and a terminal connection, ended by the device",
         [&](SessionEndTest& t) {
             t.restore(first, true);
             t.logout("logout");
             ASSERT_TRUE(runUntil([&] { return t.answersOf("logout") > 0; }));
             t.device->login(LoginMethod::mobile("+966500000002"), false, 30, 2.0,
                             t.heard<AuthenticationObjects>("login"));
             t.connectTo("T1001");
             ASSERT_TRUE(runUntil([&] { return t.answersOf("connect") > 0; }));
             ASSERT_TRUE(t.simulator.sendUnsolicited("logout"));
         },
         {"logout", "login", "connect", "terminal list"},
         join({{"event: ios_user_logout_requested", "logout: true"},
               endOf(sara, first, "Manual.", manual),
               {"event: ios_user_login_requested", "event: ios_device_terminal_connection_requested",
                "login: one-time password sent", "event: ios_user_logged_in", "event: ios_device_connected_to_terminal",
                // Never connected with no user: the connection's user token makes one.
                "connect: " + second, "onLogout: " + sara + " " + second + " Terminal requested.",
                "onTerminalDisconnect: " + second, "event: ios_user_logged_out"}}),
         // The JWT session's terminal stays connected; the one a login by
         // one-time password was starting does not.
         first + " connected, " + first + " connected, " + second + " off",
         {"Sara Ali, terminal connected true", "a user, terminal connected true"}},
        {"Sara restored on the same tokens from the logout's handler, logged out later",
         [&](SessionEndTest& t) {
             t.logout("logout", [&t, first] { t.restore(first); });
             afterTheEnd(t);
             t.logout("later logout");
         },
         {"logout", "later logout", "terminal list"},
         join({{"event: ios_user_logout_requested", "logout: true"},
               endOf(sara, first, "Manual.", manual),
               {"event: ios_user_logout_requested", "later logout: true"},
               endOf(sara, first, "Manual.")}),
         first + " off, " + first + " off",
         {"Sara Ali, terminal connected false", "a user, terminal connected false"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device->onStatusChange = nullptr;
        openSessionWithARequestInFlight("T2001", Script::never());
        if (HasFatalFailure()) return;
        kept = {oldTerminal};

        row.act(*this);
        if (HasFatalFailure()) return;
        awaitAnswers(row.handlers);

        EXPECT_EQ(telemetry.journal->order, row.timeline);
        for (const auto& name : row.handlers) EXPECT_EQ(answersOf(name), 1u) << name;
        EXPECT_FALSE(oldUser->isLoggedIn());
        EXPECT_EQ(keptTerminals(), row.keptTerminals);
        EXPECT_EQ(currentSession(), "no user, no terminal");
        EXPECT_EQ(loggedOutDescriptions(), row.loggedOutEvents);
        for (const auto& frame : simulator.frames()) EXPECT_EQ(frame.problem, "") << frame.operation;

        device->disconnect();
        drain();
    }
}

// A login without a logout replaces the session without ending it on the
// device; the end of the session that replaced it ends it too, and fails
// what it still waits for, as the device will answer none of it.
TEST_F(SessionEndTest, ASessionThatALoginReplacedEndsWithTheOneThatReplacedIt) {
    openSessionWithARequestInFlight("T2001", Script::never());
    loginAsOmar();
    awaitAnswers({"login"});
    // Omar's session shows the terminal his login brought.
    EXPECT_EQ(currentSession(), "user-token-omar logged in, " + switchFrontDeskToken + " connected");
    EXPECT_TRUE(oldUser->isLoggedIn());

    logout("logout");
    awaitAnswers({"logout", "terminal list"});
    EXPECT_EQ(answersOf("terminal list"), 1u);
    EXPECT_NE(std::ranges::find(telemetry.journal->order,
                                "terminal list: Failed to receive a response. Reason: User has logged out. Case: Manual."),
              telemetry.journal->order.end());
    EXPECT_EQ(answersOf("onLogout"), 1u) << "Omar's end alone is told";
    EXPECT_FALSE(oldUser->isLoggedIn());
    EXPECT_FALSE(oldTerminal->isConnected());
    EXPECT_EQ(currentSession(), "no user, no terminal");
}

}  // namespace
}  // namespace zelcora
