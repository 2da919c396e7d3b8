// The terminal's own disconnection against the device simulator over
// loopback, with the device object listening: each way it ends, in the order
// the caller, the device and the analytics hear of it.

#include <zelcora/ZelcoraAuthentication.hpp>
#include <zelcora/ZelcoraTerminal.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Connectivity/DeviceFixture.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Terminal/TerminalTestSupport.hpp"
#include "Utilities/Constants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::Script;
using testsupport::AuthAnswers;
using testsupport::bound;
using testsupport::drain;
using testsupport::netOf;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::sampleTerminalToken;
using testsupport::sampleUserToken;
using Lines = std::vector<std::string>;
namespace c = constants;

// Seconds the terminal waits for the device's reply. This value is not part of the sent payload.
constexpr double disconnectionTimeout = 3.0;
// The line the device's onTerminalDisconnect callback writes for the sample terminal.
const std::string terminalHeard = "onTerminalDisconnect:" + sampleTerminalToken;

class TerminalDisconnectionTest : public testsupport::DeviceTest {
public:
    void SetUp() override {
        DeviceTest::SetUp();
        connect();
        // notes() shares ownership of the journal while pointing at its order vector, so the
        // callback's lines interleave with the recorded analytics events.
        device->onTerminalDisconnect = [lines = notes()](const std::optional<std::string>& token) {
            lines->push_back("onTerminalDisconnect:" + token.value_or("none"));
        };
        terminal = device->terminal(sampleTerminalToken, sampleUserToken, false);
        // The terminal's subscription takes effect on the main queue.
        drain();
        // Clears what connecting and subscribing recorded, so each test's timeline starts at its
        // own call.
        telemetry.journal->order.clear();
        telemetry.clearEvents();
    }

    // The handler's answer, the device's callback and the analytics events
    // on one timeline.
    std::shared_ptr<Lines> notes() { return std::shared_ptr<Lines>(telemetry.journal, &telemetry.journal->order); }
    Lines timeline() const {
        Lines lines;
        for (const std::string& line : telemetry.journal->order) {
            // Analytics entries carry a seven-character "event: " prefix. It is dropped so that
            // timelines compare against bare event names.
            lines.push_back(line.starts_with("event: ") ? line.substr(7) : line);
        }
        return lines;
    }

    // The device's `n`-th disconnection request.
    simulator::ReceivedFrame sentRequest(std::size_t n = 0) {
        // Pumps the main queue 5 ms at a time while waiting, since the request leaves from there.
        // When no request comes, it fails the test and returns an empty frame.
        auto frame = simulator.waitForOperation("disconnectFromTerminal", bound, [] { mainQueue().run_for(5ms); }, n);
        EXPECT_TRUE(frame) << "no disconnection request";
        return frame.value_or(simulator::ReceivedFrame{});
    }

    std::size_t requestsSent() const {
        std::size_t count = 0;
        // Counts every disconnection frame the simulator has received so far; each match adds one
        // through the bool.
        for (const auto& frame : simulator.frames()) count += frame.operation == "disconnectFromTerminal";
        return count;
    }

    std::shared_ptr<ZelcoraTerminal> terminal;
};

TEST_F(TerminalDisconnectionTest, ASuccessAnswersTrueFirstAndThenTellsTheTerminalAndTheDevice) {
    AuthAnswers<bool> answers;
    std::optional<bool> connectedInHandler;
    // Records isConnected() inside the handler before passing the answer on; it must still be true
    // at that point.
    terminal->disconnect(true, 30, disconnectionTimeout, [&, inner = answers.handler(notes())](AuthResult<bool> r) {
        connectedInHandler = terminal->isConnected();
        inner(std::move(r));
    });
    const auto frame = sentRequest();
    ASSERT_TRUE(frame.authInfo() && frame.payload());
    EXPECT_EQ(frame.problem, "");
    EXPECT_EQ(boost::json::serialize(*frame.authInfo()),
              R"({"userToken":"user-token-sara","terminalToken":"terminal-token-T1001"})");
    // The arguments true and 30 become enableUiDismiss and finishTimeOut, and the tokens travel in
    // the authorization part.
    EXPECT_EQ(boost::json::serialize(*frame.payload()), R"({"enableUiDismiss":true,"finishTimeOut":30})");

    // The device's success carries no response.
    ASSERT_TRUE(runUntil([&] { return answers.answered(); }));
    ASSERT_TRUE(answers.first()) << answers.failure();
    EXPECT_TRUE(*answers.first());
    EXPECT_EQ(connectedInHandler, true);
    // On success the handler hears first, then the device's callback, and the disconnected event
    // comes last.
    EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested), "handler", terminalHeard,
                                 std::string(c::terminalDisconnected)}));
    EXPECT_FALSE(terminal->isConnected());
    EXPECT_FALSE(device->auth()->terminal());
}

// Each case scripts one failing reply and checks the same order: requested event, then handler,
// then failure event. The terminal stays the session's throughout.
TEST_F(TerminalDisconnectionTest, AFailureIsRecordedAfterTheHandlerAndLeavesTheTerminalConnected) {
    const struct {
        const char* name;
        Script script;
        std::string heard;  // exactly, or a prefix when it ends in "Reason: "
        // Only the no-reply case shortens this, to 0.05 s, so that it times out quickly.
        double timeout = disconnectionTimeout;
    } cases[] = {
        {"device error", Script::failure("sessionExpired", "Log in again"), "Session expired. Reason: Log in again."},
        {"failure without an error", Script::reply(R"({"status":"failure"})"), "Unknown"},
        {"undecodable", Script::reply(R"({"status":"done"})"), "Failed to parse the response. Reason: "},
        {"no reply in time", Script::never(), "Request timed out. Reason: Processing time exceeded set timeout.", 0.05},
    };
    // The index of the request the current case expects, since the simulator keeps the frames of
    // earlier cases.
    std::size_t sent = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        telemetry.journal->order.clear();
        telemetry.clearEvents();
        simulator.scriptNext("disconnectFromTerminal", k.script);
        AuthAnswers<bool> answers;
        terminal->disconnect(false, 0, k.timeout, answers.handler(notes()));
        // A failed disconnection leaves the terminal connected: each call sends.
        sentRequest(sent++);
        ASSERT_TRUE(runUntil([&] { return answers.answered(); }));
        // Runs what was queued after the answer, so the failure event is recorded before the
        // timeline is read.
        drain();
        ASSERT_EQ(answers.count(), 1u);
        // The undecodable case's reason has a variable tail, so only its prefix is compared.
        if (k.heard.ends_with("Reason: ")) EXPECT_TRUE(answers.failure().starts_with(k.heard)) << answers.failure();
        else EXPECT_EQ(answers.failure(), k.heard);
        EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested), "handler",
                                     std::string(c::terminalDisconnectionFailed)}));
        // The failure event carries the same reason text that the handler got.
        EXPECT_EQ(testsupport::failureReason(telemetry.journal->events.back()), answers.failure());
        EXPECT_TRUE(terminal->isConnected());
        EXPECT_EQ(device->auth()->terminal(), terminal);
    }
}

TEST_F(TerminalDisconnectionTest, TwoDisconnectionsInARowEachHearTheirOwnReply) {
    // Only the first request gets the failure, held back 50 ms. The second takes the simulator's
    // default reply and succeeds.
    simulator.scriptNext("disconnectFromTerminal", Script::failure("busy").after(50ms));
    AuthAnswers<bool> first;
    terminal->disconnect(true, 30, disconnectionTimeout, first.handler());
    AuthAnswers<bool> second;
    terminal->disconnect(true, 30, disconnectionTimeout, second.handler());
    // Both requests go out before either reply, under different message ids.
    EXPECT_NE(sentRequest(0).id, sentRequest(1).id);

    ASSERT_TRUE(runUntil([&] { return first.answered() && second.answered(); }));
    // Each handler gets its own request's outcome: the first gets the failure, and the second gets
    // the success that disconnects the terminal.
    EXPECT_EQ(first.failure(), "Busy.");
    ASSERT_TRUE(second.first());
    EXPECT_FALSE(terminal->isConnected());
}

// Nothing to ask the device: its listeners hear it again, before the answer
// and before the call returns.
TEST_F(TerminalDisconnectionTest, AnAlreadyDisconnectedTerminalTellsItsListenersAgainAndAnswersTrueAtOnce) {
    // Makes the terminal count as disconnected while the session still holds it.
    internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
    AuthAnswers<bool> answers;
    terminal->disconnect(true, 30, disconnectionTimeout, answers.handler(notes()));
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_TRUE(answers.first() && *answers.first());
    // Unlike a success from the device, here the callback and the event come before the handler.
    EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested), terminalHeard,
                                 std::string(c::terminalDisconnected), "handler"}));
    EXPECT_FALSE(device->auth()->terminal());
    // Gives any late request time to leave; none may.
    runFor(mainQueue(), 20ms);
    EXPECT_EQ(requestsSent(), 0u);
}

TEST_F(TerminalDisconnectionTest, WithoutAUsableConnectionATerminalAnswersAtOnce) {
    // Not connected: the connection refuses, and the failure is recorded after the answer.
    const auto unconnectedNet = ZelcoraNetwork::create(simulator.address(), simulator.port());
    const auto offline = ZelcoraTerminal::create(sampleTerminalToken, sampleUserToken, unconnectedNet);
    AuthAnswers<bool> unsent;
    offline->disconnect(true, 30, disconnectionTimeout, unsent.handler(notes()));
    ASSERT_EQ(unsent.count(), 1u);
    // The refusal comes synchronously, within the call.
    EXPECT_EQ(unsent.failure(), "Failed to send the request. Reason: Web socket is not connected.");
    EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested), "handler",
                                 std::string(c::terminalDisconnectionFailed)}));

    telemetry.journal->order.clear();
    // Two terminals share a second network, and the test drops its only reference to it below.
    // drain then runs what that release queued.
    auto goneNet = ZelcoraNetwork::create(simulator.address(), simulator.port());
    const auto connected = ZelcoraTerminal::create(sampleTerminalToken, sampleUserToken, goneNet);
    const auto disconnected = ZelcoraTerminal::create(sampleTerminalToken, sampleUserToken, goneNet);
    internal::Access<ZelcoraTerminal>::markDisconnected(*disconnected);
    goneNet.reset();
    drain();

    // Connected, it cannot send: it says so instead of never answering.
    AuthAnswers<bool> refused;
    connected->disconnect(true, 30, disconnectionTimeout, refused.handler(notes()));
    ASSERT_EQ(refused.count(), 1u);
    EXPECT_EQ(refused.failure(),
              "Failed to send the request. Reason: The associated ZelcoraDevice object is no longer in memory.");
    // No failure event follows this refusal, unlike the never-connected case above.
    EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested), "handler"}));

    // Disconnected, it answers true and has nobody to tell.
    telemetry.journal->order.clear();
    AuthAnswers<bool> already;
    disconnected->disconnect(true, 30, disconnectionTimeout, already.handler(notes()));
    ASSERT_EQ(already.count(), 1u);
    EXPECT_TRUE(already.first() && *already.first());
    EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested), "handler"}));
    // These terminals were never the session's, so the session's terminal is untouched.
    EXPECT_EQ(device->auth()->terminal(), terminal);
}

TEST_F(TerminalDisconnectionTest, AReplyForAReleasedTerminalIsDropped) {
    // The success reply is held back 50 ms, long enough to release the terminal before it arrives.
    simulator.scriptNext("disconnectFromTerminal", Script{}.after(50ms));
    AuthAnswers<bool> answers;
    terminal->disconnect(true, 30, disconnectionTimeout, answers.handler(notes()));
    sentRequest();
    const std::weak_ptr<ZelcoraTerminal> watched = terminal;
    terminal.reset();
    // The device's session holds the terminal too. Clearing it leaves the weak pointer as the only
    // watcher.
    device->clearTerminal();
    ASSERT_TRUE(watched.expired());
    // Waits past the delayed reply. The handler must stay silent, and no outcome event may appear.
    runFor(mainQueue(), 200ms);
    EXPECT_FALSE(answers.answered());
    EXPECT_EQ(timeline(), (Lines{std::string(c::terminalDisconnectionRequested)}));
}

// An end of the terminal names and ends the terminal the session showed
// when it was decided: as its frame came for the device's status and for a
// disconnection's success. One that a callback or handler restores meanwhile
// stays the session's, and connected, even when the application runs the
// main queue there and the restored terminal listens by the time the end is
// told.
TEST_F(TerminalDisconnectionTest, AnEndEndsTheTerminalItFoundAndOneRestoredMeanwhileStays) {
    const std::string restoredToken = "terminal-token-T3";
    std::shared_ptr<ZelcoraTerminal> restored;
    // Takes a new terminal under another token as the session's, then polls the main queue inside
    // the callback, as an application might.
    auto restore = [&] {
        restored = device->terminal(restoredToken, sampleUserToken, false);
        mainQueue().poll();
    };
    const struct {
        const char* name;
        std::function<void()> end;
    } cases[] = {
        {"a reply saying the terminal is disconnected, with new metadata; onStatusChange restores",
         [&] {
             device->onStatusChange = [&](const DeviceStatus& status) {
                 // Restores only on a status with battery level "20", which is the metadata
                 // scripted below.
                 if (status.batteryInfo && status.batteryInfo->level == "20") restore();
             };
             // The reply marks the terminal disconnected in its authorization part and carries new
             // metadata. The device thus hears of both the end and a status change.
             simulator.scriptNext("getTransaction", Script{}
                                                        .withAuthorization(std::string("terminalDisconnected"))
                                                        .withMetadata({{"battery_level", "20"}}));
             terminal->getTransaction("job-1", false, 30, disconnectionTimeout, [](auto) {});
         }},
        {"the terminal's own disconnection; its handler restores",
         [&] { terminal->disconnect(true, 30, disconnectionTimeout, [&](AuthResult<bool>) { restore(); }); }},
        {"the user's disconnection from its terminal; its handler restores",
         [&] {
             device->auth()->user()->disconnectFromCurrentTerminal(true, 30, disconnectionTimeout,
                                                                   [&](AuthResult<bool>) { restore(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh session terminal under the sample token.
        terminal = device->terminal(sampleTerminalToken, sampleUserToken, false);
        drain();
        telemetry.journal->order.clear();
        restored.reset();

        c.end();
        // Waits until the device's callback has named the original terminal.
        ASSERT_TRUE(runUntil([&] { return std::ranges::count(timeline(), terminalHeard) > 0; }));
        drain();
        // Clears the status callback so that it cannot restore again in later cases.
        device->onStatusChange = nullptr;
        // Exactly one end is told; the restored terminal is not reported as disconnected.
        EXPECT_EQ(std::ranges::count_if(timeline(), [](const std::string& line) {
                      return line.starts_with("onTerminalDisconnect:");
                  }),
                  1);
        EXPECT_FALSE(terminal->isConnected());
        ASSERT_TRUE(restored);
        // The restored terminal stays the session's and stays connected, while the original one is
        // ended.
        EXPECT_EQ(device->auth()->terminal(), restored);
        EXPECT_TRUE(restored->isConnected());
    }
}

// A terminal no longer connected tells its end within the call: what
// onTerminalDisconnect throws leaves the call once the handler has heard.
TEST_F(TerminalDisconnectionTest, WhatTheEndOfADisconnectedTerminalThrowsLeavesTheCallAnswered) {
    struct Thrown {};
    // Every end told to the device throws from its callback.
    device->onTerminalDisconnect = [](const std::optional<std::string>&) { throw Thrown{}; };
    internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
    AuthAnswers<bool> answers;
    // The exception leaves disconnect, but only after the handler has answered true and the
    // session has dropped the terminal.
    EXPECT_THROW(terminal->disconnect(true, 30, disconnectionTimeout, answers.handler()), Thrown);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_TRUE(answers.first() && *answers.first());
    EXPECT_FALSE(device->auth()->terminal());
}

// The device drops the session's terminal when it hears of the
// disconnection; that may be the last reference while the terminal is still
// at work, and so may the application's letting go inside the handler.
TEST_F(TerminalDisconnectionTest, TheLastReferenceMayGoWhileTheTerminalDisconnects) {
    const std::weak_ptr<ZelcoraTerminal> watched = terminal;
    // Only the session now holds the first terminal.
    terminal.reset();
    internal::Access<ZelcoraTerminal>::markDisconnected(*device->auth()->terminal());
    AuthAnswers<bool> already;
    // The value terminal() returns keeps the terminal alive through this call. Once the call ends
    // and the session has let go, nothing holds it.
    device->auth()->terminal()->disconnect(true, 30, disconnectionTimeout, already.handler());
    ASSERT_EQ(already.count(), 1u);
    EXPECT_TRUE(watched.expired());

    // A second terminal. Its handler below drops the test's reference while the disconnection is
    // still running.
    terminal = device->terminal(sampleTerminalToken, sampleUserToken, false);
    drain();
    const std::weak_ptr<ZelcoraTerminal> replaced = terminal;
    std::optional<bool> answered;
    terminal->disconnect(true, 30, disconnectionTimeout, [&](AuthResult<bool> r) {
        terminal.reset();
        answered = r.has_value();
    });
    ASSERT_TRUE(runUntil([&] { return answered.has_value(); }));
    EXPECT_EQ(answered, true);
    EXPECT_TRUE(replaced.expired());
    // The device let go on hearing of the success, so the handler's reset freed the last
    // reference.
    EXPECT_FALSE(device->auth()->terminal());
}

}  // namespace
}  // namespace zelcora
