// The device's account forwards and the end of a login session, whatever ends
// it: the device's logout, a busy reply, the application's logout, a forced
// logout, a dropped terminal and the device's own destruction.

#include "Connectivity/DeviceFixture.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Support/Answers.hpp"

#include <zelcora/AuthAction.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>

#include <algorithm>
#include <utility>

namespace zelcora {
namespace {

using simulator::Script;
using testsupport::context;
using testsupport::property;
using testsupport::DeviceTest;
using testsupport::netOf;
using testsupport::drain;
using testsupport::runUntil;
using NetworkEvent = ZelcoraNetwork::NetworkEvent;

// The sample account book of the simulator.
const std::string saraMobile = "+966500000001";
// The simulator's tokens and one-time password; expectations build strings such as "logout:<user
// token>:<terminal token>:<reason>" and "terminal:<terminal token>" from them.
const std::string saraToken = "user-token-sara";
const std::string simulatorPassword = "123456";
const std::string frontDesk = "T1001";
const std::string frontDeskToken = "terminal-token-T1001";

// Waits for the first answer of a request made over loopback.
template <class T>
bool answered(const testsupport::Answers<AuthResult<T>>& answers) {
    // Runs the queue until the first answer lands, so an ASSERT_TRUE on the result fails when none
    // comes within runUntil's limit.
    return runUntil([&] { return answers.answered(); });
}

// Reads the "Logged In" text of the event's User map, e.g. "true" when the event was taken before
// the user was marked; gives "no user" when the property is missing or is not a map.
std::string userLoggedIn(const testsupport::RecordedEvent& event) {
    const Property* user = property(event, "User");
    if (!user || !user->as<Properties>()) return "no user";
    return *user->as<Properties>()->at("Logged In").as<std::string>();
}

// Drives one full login session over loopback and checks how each way of ending it is reported.
class DeviceSessionTest : public DeviceTest {
public:
    // Logs Sara in by mobile number and one-time password, and connects her
    // to the front-desk terminal.
    void openSession() {
        // Three steps in order, each needing the last: the mobile login yields an authentication
        // object, verifying it with the password yields the user, and connecting to the terminal
        // with the user's token yields the terminal.
        connect();
        testsupport::Answers<AuthResult<AuthenticationObjects>> login;
        device->login(LoginMethod::mobile(saraMobile), false, 30, 2.0, login.handler());
        ASSERT_TRUE(answered(login));
        ASSERT_TRUE(login.first()) << login.failure();
        ASSERT_TRUE(login.first()->authentication());

        testsupport::Answers<AuthResult<std::shared_ptr<ZelcoraUser>>> verified;
        login.first()->authentication()->verify(simulatorPassword, false, 30, 2.0, verified.handler());
        ASSERT_TRUE(answered(verified));
        ASSERT_TRUE(verified.first()) << verified.failure();
        user = verified.first().value();

        testsupport::Answers<AuthResult<std::shared_ptr<ZelcoraTerminal>>> connected;
        device->connectToTerminal(frontDesk, saraToken, false, 30, 2.0, connected.handler());
        ASSERT_TRUE(answered(connected));
        ASSERT_TRUE(connected.first()) << connected.failure();
        terminal = connected.first().value();
        // Draining and then clearing leaves the record holding only what happens after the session
        // opened.
        drain();
        calls.clear();
    }

    // The session of openSession() ended for `reason`: the application was
    // told with the tokens it had, and the objects were marked and dropped.
    void expectSessionEnded(const std::string& reason) {
        std::vector<std::string> told;
        // Status changes may interleave with the ending, so only the other calls are compared.
        for (const auto& call : calls)
            if (call.rfind("status:", 0) != 0) told.push_back(call);
        // The logout callback comes first with both tokens and the reason, then the terminal
        // callback with the dropped terminal's token.
        EXPECT_EQ(told, (std::vector<std::string>{"logout:" + saraToken + ":" + frontDeskToken + ":" + reason,
                                                  "terminal:" + frontDeskToken}));
        // Both the objects the test holds and the device's own references must show that the
        // session ended.
        EXPECT_FALSE(user->isLoggedIn());
        EXPECT_FALSE(terminal->isConnected());
        EXPECT_FALSE(device->auth()->user());
        EXPECT_FALSE(device->auth()->terminal());
        EXPECT_FALSE(device->auth()->authData());
    }

    std::shared_ptr<ZelcoraUser> user;
    std::shared_ptr<ZelcoraTerminal> terminal;
};

// For each forward on a device that is not connected, the test checks the answer, how many events
// exist when the answer comes, and that the request event is written last.
TEST_F(DeviceSessionTest, ARefusedForwardHasAnsweredBeforeItsRequestIsRecorded) {
    struct Case {
        const char* requested;
        const char* function;
        std::function<void(ZelcoraDevice&, std::function<void()>)> call;
        std::size_t recordedAtAnswer;  // a logout answers before it records its failure
    };
    const std::vector<Case> cases{
        {"ios_user_login_requested", "login(with:dismissible:terminalTimeout:timeout:handler:)",
         [](ZelcoraDevice& d, auto answered) {
             d.login(LoginMethod::mobile(saraMobile), false, 30, 1.0, [answered](auto) { answered(); });
         },
         1},
        {"ios_user_logout_requested", "logout(dismissible:terminalTimeout:timeout:handler:)",
         [](ZelcoraDevice& d, auto answered) { d.logout(false, 30, 1.0, [answered](auto) { answered(); }); }, 0},
        {"ios_device_terminal_connection_requested",
         "connectToTerminal(with:userToken:dismissible:terminalTimeout:timeout:handler:)",
         [](ZelcoraDevice& d, auto answered) {
             d.connectToTerminal(frontDesk, saraToken, false, 30, 1.0, [answered](auto) { answered(); });
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Cleared per case so that each case's two events are counted on their own.
        telemetry.clearEvents();
        std::vector<std::string> seenAtAnswer;
        // Not connected: each is refused on the caller's thread.
        c.call(*device, [&] { seenAtAnswer = eventNames(); });
        const auto names = eventNames();
        // Two events per refusal with the request event last; at answer time the login and the
        // terminal connection have recorded one event, a logout none.
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names.back(), c.requested);
        EXPECT_EQ(seenAtAnswer.size(), c.recordedAtAnswer) << "no request event yet";
        // The last event's Function context names the forwarding function's signature.
        EXPECT_EQ(*context(telemetry.journal->events.back(), "Function"), Property(c.function));
    }
}

TEST_F(DeviceSessionTest, TheApplicationsLogoutEndsTheSessionAndTellsTheApplication) {
    openSession();
    ASSERT_TRUE(device->auth()->user());
    testsupport::Answers<AuthResult<bool>> loggedOut;
    std::vector<std::string> callsAtAnswer;
    // The wrapper snapshots the callbacks before it records the answer, which shows whether the
    // handler or onLogout runs first.
    device->logout(false, 30, 2.0, [&, record = loggedOut.handler()](AuthResult<bool> r) {
        callsAtAnswer = calls;
        record(std::move(r));
    });
    ASSERT_TRUE(answered(loggedOut));
    ASSERT_TRUE(loggedOut.first()) << loggedOut.failure();
    EXPECT_TRUE(callsAtAnswer.empty()) << "the handler hears of the logout first";
    expectSessionEnded("manual");
    const auto* event = telemetry.last("ios_user_logged_out");
    ASSERT_TRUE(event);
    // The event gives the reason in its text form, "Manual.".
    EXPECT_EQ(*property(*event, "Logout Reason"), Property("Manual."));
    EXPECT_EQ(userLoggedIn(*event), "false") << "the user was marked by the logout itself before the event";
    ASSERT_TRUE(property(*event, "Terminal"));
}

// Each case opens a fresh session and ends it from the device's side; the terminal callback is the
// last step of an ending, so the test waits for it.
TEST_F(DeviceSessionTest, TheDevicesLogoutAndABusyReplyEndTheSessionWithTheirReasons) {
    struct Case {
        const char* reason;
        std::function<void(DeviceSessionTest&)> trigger;
    };
    const std::vector<Case> cases{
        {"terminalRequested", [](DeviceSessionTest& t) { ASSERT_TRUE(t.simulator.sendUnsolicited("logout")); }},
        {"busy",
         [](DeviceSessionTest& t) {
             // The next userInfo reply carries a busy authorization, which ends the session when
             // getInfo's answer comes back.
             t.simulator.scriptNext("userInfo", Script{}.withAuthorization("busy"));
             t.user->getInfo(false, 30, 2.0, [](auto) {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        openSession();
        telemetry.clearEvents();
        c.trigger(*this);
        ASSERT_TRUE(runUntil([&] { return !calls.empty() && calls.back().rfind("terminal:", 0) == 0; }));
        expectSessionEnded(c.reason);
        const auto* event = telemetry.last("ios_user_logged_out");
        ASSERT_TRUE(event);
        // Taken before the clean-up: the user the device just logged out.
        EXPECT_TRUE(property(*event, "User"));
        EXPECT_TRUE(property(*event, "Terminal"));
        // Disconnecting lets the next case's openSession connect afresh.
        device->disconnect();
    }
}

// The device's own logout ends the session as its frame found it: what the
// application starts on hearing the frame's new metadata is not part of it.
TEST_F(DeviceSessionTest, TheDevicesLogoutEndsTheSessionItsFrameFound) {
    // The expected logout call without its reason; each case appends its own, such as ":forced" or
    // ":terminalRequested".
    const std::string ended = "logout:" + saraToken + ":" + frontDeskToken;
    struct Case {
        const char* name;
        std::function<void(DeviceSessionTest&)> onNewStatus;
        std::vector<std::string> calls;
        std::string sessionAfter;  // the device's user and terminal, with their flags
        bool verifies = false;     // the login's data is kept: its verification logs Omar in
    };
    // Each case acts on the first status change, which the logout frame's battery metadata causes,
    // yet the session the frame found must still end exactly once.
    const std::vector<Case> cases{
        {"a forced logout: the session has ended already",
         [](DeviceSessionTest& t) { t.device->forceLogout(); },
         {ended + ":forced", "terminal:" + frontDeskToken}, "none, none"},
        {"a terminal restored: a session of its own, with its own user",
         [](DeviceSessionTest& t) { t.device->terminal("terminal-token-new", "user-token-new", false); },
         {ended + ":terminalRequested", "terminal:" + frontDeskToken}, "user-token-new, terminal-token-new connected"},
        {"a mobile login, whose login data stays for its verification",
         [](DeviceSessionTest& t) { t.device->login(LoginMethod::mobile("+966500000002"), false, 30, 2.0, nullptr); },
         {ended + ":terminalRequested", "terminal:" + frontDeskToken}, "none, none", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openSession();
        // An ASSERT inside openSession only leaves that helper, so the loop stops here when it
        // failed.
        if (HasFatalFailure()) return;
        telemetry.clearEvents();
        bool heard = false;
        device->onStatusChange = [&](const DeviceStatus&) {
            // std::exchange sets heard on the first status change only, so the case acts once even
            // if more status changes follow.
            if (!std::exchange(heard, true)) c.onNewStatus(*this);
        };
        ASSERT_TRUE(simulator.sendUnsolicited("logout", {{"battery_level", "20"}}));
        // The two calls are the logout and terminal callbacks; the extra wait shows whether a
        // third one follows.
        ASSERT_TRUE(runUntil([&] { return calls.size() >= 2; }));
        testsupport::runFor(mainQueue(), std::chrono::milliseconds(100));  // time for a call too many

        EXPECT_EQ(calls, c.calls);
        const auto names = eventNames();
        // Exactly one ending is recorded, under one of the two event names.
        EXPECT_EQ(std::count(names.begin(), names.end(), "ios_user_logged_out") +
                      std::count(names.begin(), names.end(), "ios_device_forced_logout"),
                  1);
        EXPECT_FALSE(user->isLoggedIn());
        EXPECT_FALSE(terminal->isConnected());
        const auto& now = *device->auth();
        // Sums up user and terminal as "<user token or none>, <terminal token with connected or
        // off, or none>"; a restored terminal gives "user-token-new, terminal-token-new
        // connected".
        EXPECT_EQ((now.user() ? now.user()->token() : "none") + ", " +
                      (now.terminal() ? now.terminal()->token() + (now.terminal()->isConnected() ? " connected" : " off")
                                      : "none"),
                  c.sessionAfter);
        // The second mobile login's data survives the ending, so verifying it with the simulator's
        // password logs Omar in.
        if (c.verifies) {
            testsupport::Answers<AuthResult<std::shared_ptr<ZelcoraUser>>> verified;
            device->auth()->verify(simulatorPassword, false, 30, 2.0, verified.handler());
            ASSERT_TRUE(answered(verified));
            ASSERT_TRUE(verified.first()) << verified.failure();
            EXPECT_EQ((*verified.first())->token(), "user-token-omar");
        }
        // The callback captures loop locals by reference, so it is removed before they go out of
        // scope and before the disconnect.
        device->onStatusChange = nullptr;
        device->disconnect();
        calls.clear();
    }
}

// A logout whose session another end has ended tells nothing more, but it
// still fails the requests sent before it that this end left waiting: a
// forced logout fails none, a busy reply only its own; the device's own
// logout has failed them already, the logout itself among them.
TEST_F(DeviceSessionTest, ALogoutAfterAnotherEndFailsWhatThatEndLeftWaiting) {
    // The two failure texts differ only by case: Manual for the application's logout, Terminal
    // requested for the device's.
    const std::string byLogout = "Failed to receive a response. Reason: User has logged out. Case: Manual.";
    const std::string byDevice = "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.";
    struct Case {
        const char* name;
        std::function<void(DeviceSessionTest&)> end;
        std::string failure;  // what the request sent before the logout receives
        std::string logoutHears;
    };
    // Waits until some callback has been recorded, that is, until the other end's ending has been
    // heard.
    auto ended = [](DeviceSessionTest& t) {
        ASSERT_TRUE(runUntil([&] { return !t.calls.empty(); }));
    };
    const std::vector<Case> cases{
        {"a forced logout", [](DeviceSessionTest& t) { t.device->forceLogout(); }, byLogout, "true"},
        {"a busy reply to another request",
         [&](DeviceSessionTest& t) {
             t.simulator.scriptNext("terminalList", Script{}.withAuthorization("busy"));
             t.user->getTerminalList(false, 30, 2.0, [](auto) {});
             ended(t);
         },
         byLogout, "true"},
        {"the device's logout",
         [&](DeviceSessionTest& t) {
             ASSERT_TRUE(t.simulator.sendUnsolicited("logout"));
             ended(t);
         },
         byDevice, byDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openSession();
        if (HasFatalFailure()) return;
        // userInfo is never answered and forget is delayed 300 ms, so both the info request and
        // the logout are still waiting when the other end acts.
        simulator.scriptNext("userInfo", Script::never());
        testsupport::Answers<AuthResult<UserInfo>> info;
        user->getInfo(false, 30, 2.0, info.handler());
        simulator.scriptNext("forget", Script{}.after(std::chrono::milliseconds(300)));
        testsupport::Answers<AuthResult<bool>> loggedOut;
        device->logout(false, 30, 2.0, loggedOut.handler());

        c.end(*this);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(answered(loggedOut));
        // A successful logout is shown as "true" and a failed one by its text, so both outcomes
        // compare with one string.
        EXPECT_EQ(loggedOut.first() ? "true" : loggedOut.failure(), c.logoutHears);
        ASSERT_TRUE(answered(info));
        // The info handler runs exactly once, with the failure the case expects.
        EXPECT_EQ(info.count(), 1u);
        EXPECT_EQ(info.failure(), c.failure);
        // However the session ended, the application hears of it once.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.starts_with("logout:"); }),
                  1);
        device->disconnect();
        calls.clear();
    }
}

TEST_F(DeviceSessionTest, AForcedLogoutIsLocalAndDescribesTheSessionItDrops) {
    openSession();
    // The frame count taken here shows that the second forced logout sends nothing.
    const auto framesBefore = simulator.frames().size();
    device->forceLogout();
    expectSessionEnded("forced");
    const auto* event = telemetry.last("ios_device_forced_logout");
    ASSERT_TRUE(event);
    EXPECT_EQ(userLoggedIn(*event), "true");
    EXPECT_EQ(*context(*event, "Function"), Property("forceLogout()"));
    // The forced logout ends only the session; the connection stays up.
    EXPECT_TRUE(netOf(*device)->isConnected());

    // Without a user there is nothing to end.
    calls.clear();
    telemetry.clearEvents();
    device->forceLogout();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(eventNames().empty());
    drain();
    EXPECT_EQ(simulator.frames().size(), framesBefore) << "nothing is sent";
}

TEST_F(DeviceSessionTest, AForcedLogoutFromOnLogoutEndsTheSessionRestoredThereNotTheOneEnding) {
    openSession();
    std::shared_ptr<ZelcoraUser> restored;
    // Keeps the recording callback so the wrapper still records every logout.
    const auto told = device->onLogout;
    device->onLogout = [&](const auto& userToken, const auto& terminalToken, LogoutReason reason) {
        told(userToken, terminalToken, reason);
        // The forced logout below calls onLogout again, and this guard stops it after the first
        // restore.
        if (restored) return;
        restored = device->user("user-token-omar");
        device->forceLogout();
    };
    testsupport::Answers<AuthResult<bool>> loggedOut;
    device->logout(false, 30, 2.0, loggedOut.handler());
    ASSERT_TRUE(answered(loggedOut));
    // The nested forced logout of the restored user runs to its end, both of its callbacks, before
    // the outer logout's terminal callback, which still names the front-desk terminal.
    EXPECT_EQ(calls, (std::vector<std::string>{"logout:" + saraToken + ":" + frontDeskToken + ":manual",
                                               "logout:user-token-omar:none:forced", "terminal:none",
                                               "terminal:" + frontDeskToken}));
    EXPECT_FALSE(restored->isLoggedIn());
    EXPECT_FALSE(device->auth()->user());
    EXPECT_FALSE(user->isLoggedIn());
}

TEST_F(DeviceSessionTest, TheDisconnectEventDescribesTheSessionAsItWasBeforeTheCallback) {
    openSession();
    // The callback ends the session while the disconnection is reported; the event still shows the
    // user logged in, so it was taken before the callback ran.
    device->onDisconnect = [this](const DisconnectionReason&) { device->forceLogout(); };
    device->disconnect();
    const auto* event = telemetry.last("ios_device_disconnected");
    ASSERT_TRUE(event);
    EXPECT_EQ(userLoggedIn(*event), "true");
}

TEST_F(DeviceSessionTest, APingCarriesTheTerminalsTokens) {
    openSession();
    std::optional<bool> answer;
    device->ping(2.0, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    auto frame = simulator.waitForOperation("ping", testsupport::bound);
    ASSERT_TRUE(frame);
    // The ping header's authInfo carries the current user's and terminal's tokens.
    const auto& authInfo = frame->header()->at("authInfo").as_object();
    EXPECT_EQ(authInfo.at("userToken"), saraToken.c_str());
    EXPECT_EQ(authInfo.at("terminalToken"), frontDeskToken.c_str());
}

// Sessions restored from kept tokens, with events published on the
// connection object as it publishes them.
class RestoredSessionTest : public ::testing::Test {
public:
    // Draining first lets earlier queued work finish before any callbacks are recorded.
    void SetUp() override {
        drain();
        testsupport::recordCallbacks(*device, calls);
    }
    // Releasing the device before draining lets the work it left on the queue run with the device
    // gone.
    void TearDown() override {
        device.reset();
        drain();
    }
    // Builds a user and a terminal from kept tokens; the flag chooses a JWT or an OTP login.
    std::shared_ptr<ZelcoraTerminal> restore(bool isJWTAuthenticated) {
        auto restored = device->terminal("terminal-token", "user-token", isJWTAuthenticated);
        drain();
        return restored;
    }
    // Publishes as the connection object would, setting only the event and an optional logout
    // reason.
    void publish(NetworkEvent event, std::optional<LogoutReason> reason = std::nullopt) {
        netOf(*device)->publishNetworkEvent(event, std::nullopt, reason, std::nullopt);
    }

    testsupport::ScopedRecordingTelemetry telemetry;
    // This address is never connected; these tests only publish events locally.
    std::shared_ptr<ZelcoraDevice> device = ZelcoraDevice::create("192.0.2.1", 1, std::nullopt);
    std::vector<std::string> calls;
};

// For each ending and each kind of login, only a JWT login's terminal stays connected, the user is
// always logged out, and a device that still exists drops its terminal.
TEST_F(RestoredSessionTest, AJWTSessionsTerminalStaysConnectedWhenTheSessionEnds) {
    struct Case {
        const char* name;
        std::function<void(RestoredSessionTest&)> end;
    };
    const std::vector<Case> ends{
        {"device logout", [](auto& t) { t.publish(NetworkEvent::logout, LogoutReason::terminalRequested); }},
        {"forced logout", [](auto& t) { t.device->forceLogout(); }},
        {"destruction", [](auto& t) { t.device.reset(); }},
    };
    for (const auto& end : ends) {
        for (bool isJWT : {true, false}) {
            SCOPED_TRACE(std::string(end.name) + (isJWT ? " after a JWT login" : " after an OTP login"));
            // A fresh device per case, because the destruction case leaves the member null.
            device = ZelcoraDevice::create("192.0.2.1", 1, std::nullopt);
            auto terminal = restore(isJWT);
            auto user = device->auth()->user();
            ASSERT_TRUE(user);
            end.end(*this);
            EXPECT_EQ(terminal->isConnected(), isJWT);
            EXPECT_FALSE(user->isLoggedIn());
            // After destruction there is no device left to inspect.
            if (device) {
                EXPECT_FALSE(device->auth()->terminal()) << "dropped either way";
            }
        }
    }
}

TEST_F(RestoredSessionTest, ADroppedTerminalIsReportedWithTheTokenItHad) {
    auto terminal = restore(false);
    // The terminal callback carries the dropped terminal's token; the user stays, and the event
    // has no Terminal property.
    publish(NetworkEvent::terminalDisconnected);
    EXPECT_EQ(calls, std::vector<std::string>{"terminal:terminal-token"});
    EXPECT_FALSE(device->auth()->terminal());
    EXPECT_TRUE(device->auth()->user()) << "the user stays";
    const auto* event = telemetry.last("ios_terminal_disconnected");
    ASSERT_TRUE(event);
    EXPECT_FALSE(property(*event, "Terminal"));

    // A terminal the application cleared is already gone: no token.
    calls.clear();
    auto cleared = restore(false);
    telemetry.clearEvents();
    // Clearing reports nothing and records nothing.
    device->clearTerminal();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(telemetry.journal->events.empty());
    EXPECT_TRUE(cleared->isConnected()) << "clearing forgets the terminal without marking it";
    // Once the terminal has been cleared, a drop is reported with "none".
    publish(NetworkEvent::terminalDisconnected);
    EXPECT_EQ(calls, std::vector<std::string>{"terminal:none"});
}

TEST_F(RestoredSessionTest, ALogoutWithoutTerminalStillTellsTheApplicationThereIsNone) {
    device->user("user-token");
    drain();
    // There is no terminal, so both places that would hold its token say "none".
    publish(NetworkEvent::logout, LogoutReason::busy);
    EXPECT_EQ(calls, (std::vector<std::string>{"logout:user-token:none:busy", "terminal:none"}));
    // A logout event without its reason changes nothing.
    device->user("user-token");
    calls.clear();
    // A forget event carries no reason, and an event without one leaves the session as it was.
    publish(NetworkEvent::forget);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(device->auth()->user());
}

// A device without recorded callbacks still marks its terminal and user and records both events.
TEST_F(RestoredSessionTest, WithoutCallbacksTheSessionStillEndsAndIsRecorded) {
    auto bare = ZelcoraDevice::create("192.0.2.1", 1, std::nullopt);
    auto terminal = bare->terminal("terminal-token", "user-token", false);
    drain();
    netOf(*bare)->publishNetworkEvent(NetworkEvent::logout, std::nullopt, LogoutReason::terminalRequested, std::nullopt);
    EXPECT_FALSE(terminal->isConnected());
    EXPECT_FALSE(bare->auth()->user());
    EXPECT_TRUE(telemetry.last("ios_user_logged_out"));
    bare->terminal("terminal-token", "user-token", false);
    drain();
    netOf(*bare)->publishNetworkEvent(NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(telemetry.last("ios_terminal_disconnected"));
}

}  // namespace
}  // namespace zelcora
