// Discovery against a daemon that misbehaves: one that stops answering
// (SIGSTOP; it stays on the bus) and one that refuses objects for lack of
// room. Neither may hold up the main queue, and every service that is there
// is listed once the daemon answers again.
//
// These stop or reconfigure the fixture's one daemon, so they run alone
// (CMakeLists.txt). The figures they print are for reading, not for asserting:
// the bounds below only tell a queue that keeps running from one that waits
// out D-Bus's 25-second time-outs.

#include "Connectivity/AvahiSearch.hpp"
#include "Connectivity/ServiceDiscovery.hpp"
#include "Discovery/DiscoveryEnvironment.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/Zelcora.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using simulator::ServicePublisher;
using testsupport::patience;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::uniqueName;

// A daemon that answers again is used within the longest pause between
// retries (16 s) plus one round of calls: this leaves room for both.
constexpr std::chrono::seconds afterResume{60};
// Far below the 25 s that one call to a stopped daemon blocks for, far above
// what a queue that never waits for it is late by.
constexpr std::chrono::milliseconds tolerableLateness{5000};

std::chrono::milliseconds millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A timer due every few milliseconds on the main queue, and how late it ran
// at worst: how long something held the queue.
class LatenessProbe {
public:
    LatenessProbe() : state_(std::make_shared<State>()) { arm(state_); }
    ~LatenessProbe() {
        state_->stopped = true;
        state_->timer.cancel();
    }

    std::chrono::milliseconds worst() const { return state_->worst; }

private:
    static constexpr std::chrono::milliseconds period{20};

    struct State {
        boost::asio::steady_timer timer{mainQueue()};
        Clock::time_point due;
        std::chrono::milliseconds worst{0};
        bool stopped = false;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->due = Clock::now() + period;
        state->timer.expires_at(state->due);
        state->timer.async_wait([state](const boost::system::error_code& error) {
            if (error || state->stopped) return;
            state->worst = std::max(state->worst, millisecondsSince(state->due));
            arm(state);
        });
    }

    std::shared_ptr<State> state_;
};

class DaemonFaultTest : public testsupport::DiscoveryTest {
public:
    void SetUp() override {
        DiscoveryTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::ifstream pidFile(environment + "/avahi.pid");
        pidFile >> daemon;
        std::ifstream command("/proc/" + std::to_string(daemon) + "/comm");
        std::string name;
        std::getline(command, name);
        ASSERT_EQ(name, "avahi-daemon") << "pid " << daemon;
        threadsBefore = AvahiSearch::threadsRunning();
    }

    void TearDown() override {
        resume();
        testsupport::drain();
    }

    void stopDaemon() { ASSERT_EQ(::kill(daemon, SIGSTOP), 0); stopped = true; }
    void resume() {
        if (stopped) ::kill(daemon, SIGCONT);
        stopped = false;
    }

    // Released searches finish on their own threads once Avahi lets them.
    bool searchThreadsEnded() {
        return runUntil(mainQueue(), [&] { return AvahiSearch::threadsRunning() == threadsBefore; }, afterResume);
    }

    pid_t daemon = 0;
    bool stopped = false;
    int threadsBefore = 0;
};

std::chrono::seconds stopDuration() {
    // Past D-Bus's 25 s, so that the client's first call times out; set
    // ZELCORA_DAEMON_STOP_SECONDS to measure another span.
    const char* seconds = std::getenv("ZELCORA_DAEMON_STOP_SECONDS");
    return std::chrono::seconds(seconds ? std::atoi(seconds) : 27);
}

// Discovery started while the daemon does not answer: the start returns at
// once, a device at a known address answers its pings meanwhile, and the
// services are all listed once the daemon answers again, although the
// client's first attempt timed out.
TEST_F(DaemonFaultTest, AStoppedDaemonHoldsUpNeitherTheQueueNorADeviceAtAKnownAddress) {
    testsupport::ScopedRecordingTelemetry telemetry;
    simulator::DeviceSimulator device;
    std::vector<std::unique_ptr<ServicePublisher>> publishers;
    std::set<std::string> names;
    for (const char* address : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
        names.insert(uniqueName("stopped"));
        publishers.push_back(publishOnOwnHost(*names.rbegin(), 40201, address));
    }
    std::set<std::string> listed;
    auto allListed = [&] { return std::includes(listed.begin(), listed.end(), names.begin(), names.end()); };

    Zelcora zelcora;
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    const auto stoppedAt = Clock::now();
    LatenessProbe probe;
    zelcora.startDeviceDiscovery([&](const std::vector<std::shared_ptr<ZelcoraDevice>>& devices) {
        for (const auto& found : devices)
            if (found->info().name) listed.insert(*found->info().name);
    });
    const auto startTook = millisecondsSince(stoppedAt);

    auto known = zelcora.device("127.0.0.1", device.port());
    ASSERT_TRUE(testsupport::connectAndWait(*known));
    int pings = 0;
    int answered = 0;
    while (Clock::now() - stoppedAt < stopDuration()) {
        std::optional<bool> pinged;
        known->ping(2.0, [&](bool ok) { pinged = ok; });
        runUntil(mainQueue(), [&] { return pinged.has_value(); }, 5s);
        ++pings;
        answered += pinged.value_or(false);
        runFor(mainQueue(), 500ms);
    }
    const auto worstWhileStopped = probe.worst();
    EXPECT_TRUE(listed.empty());

    resume();
    const auto resumedAt = Clock::now();
    EXPECT_TRUE(runUntil(mainQueue(), allListed, afterResume)) << listed.size() << " of 3 listed";
    const auto listedAfter = millisecondsSince(resumedAt);

    std::cout << "daemon stopped " << stopDuration().count() << " s: startDeviceDiscovery took " << startTook.count()
              << " ms, main queue late by " << worstWhileStopped.count() << " ms at worst, " << answered << " of "
              << pings << " pings answered; all listed " << listedAfter.count() << " ms after the resume\n";
    EXPECT_LT(startTook, tolerableLateness);
    EXPECT_LT(worstWhileStopped, tolerableLateness);
    EXPECT_EQ(answered, pings);
    known->disconnect();
    zelcora.stopDeviceDiscovery();
}

// Services found just before the daemon stops: resolving them, and letting
// one go, wait for nothing on the main queue; once the daemon answers they
// resolve.
TEST_F(DaemonFaultTest, ServicesFoundBeforeAStopResolveAfterItWithoutHoldingUpTheQueue) {
    std::vector<std::unique_ptr<ServicePublisher>> publishers;
    std::vector<std::string> names;
    for (std::uint16_t port : {40211, 40212, 40213}) {
        names.push_back(uniqueName("found-then-stopped"));
        publishers.push_back(publish(names.back(), port));
    }
    std::map<std::string, std::shared_ptr<DiscoveredService>> found;
    auto browser = ServiceBrowser::create();
    browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                   {[&](const auto& service) { found[service->identity().name] = service; }, {}});
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return found.size() >= names.size(); }, patience));

    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    LatenessProbe probe;
    const auto stoppedAt = Clock::now();
    std::map<std::string, ResolveResult> answers;
    for (const auto& name : names)
        found.at(name)->resolve([&answers, name](const ResolveResult& result) { answers.insert_or_assign(name, result); });
    // Let one go while its resolver is being made.
    found.at(names[0]).reset();
    const auto callsTook = millisecondsSince(stoppedAt);
    runFor(mainQueue(), 3s);
    const auto worstWhileStopped = probe.worst();
    EXPECT_TRUE(answers.empty());

    resume();
    const auto resumedAt = Clock::now();
    EXPECT_TRUE(runUntil(mainQueue(), [&] { return answers.size() >= 2; }, afterResume));
    std::cout << "resolving three services and releasing one took " << callsTook.count()
              << " ms; main queue late by " << worstWhileStopped.count() << " ms at worst; resolved "
              << millisecondsSince(resumedAt).count() << " ms after the resume\n";
    EXPECT_LT(worstWhileStopped, tolerableLateness);
    for (const auto& name : {names[1], names[2]}) {
        ASSERT_TRUE(answers.contains(name)) << name;
        EXPECT_TRUE(answers.at(name).has_value()) << answers.at(name).error();
    }
    EXPECT_FALSE(answers.contains(names[0])) << "a released service answers nothing";
}

// A browser released while its thread waits on the stopped daemon: the
// release returns at once, and the thread ends (freeing all it held) once the
// daemon answers. ASan watches the rest.
TEST_F(DaemonFaultTest, ABrowserReleasedWhileTheDaemonHangsEndsOnceItAnswers) {
    const std::string name = uniqueName("released");
    auto publisher = publish(name, 40221);
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    LatenessProbe probe;
    int reports = 0;
    auto browser = ServiceBrowser::create();
    browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                   {[&](const auto&) { ++reports; }, [&](const auto&) { ++reports; }});
    runFor(mainQueue(), 500ms);
    browser->stop();
    browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                   {[&](const auto&) { ++reports; }, [&](const auto&) { ++reports; }});
    const auto releasedAt = Clock::now();
    browser.reset();
    const auto releaseTook = millisecondsSince(releasedAt);
    runFor(mainQueue(), 1s);
    EXPECT_LT(probe.worst(), tolerableLateness);
    EXPECT_LT(releaseTook, tolerableLateness);

    resume();
    EXPECT_TRUE(searchThreadsEnded());
    runFor(mainQueue(), 500ms);
    EXPECT_EQ(reports, 0);
}

// With room for two objects (its browser and one resolver), the browser's
// client is refused a second resolver until the first service goes away:
// the refused one is not answered as a failure but made again, and the
// removal of the first frees the room it needs.
TEST_F(DaemonFaultTest, AResolverRefusedForLackOfRoomIsMadeOnceARemovedServiceFreesIts) {
    const std::string script = std::string("bash '") + ZELCORA_AVAHI_SCRIPT + "' restart-avahi '" + environment + "'";
    ASSERT_EQ(std::system((script + " objects-per-client-max=2").c_str()), 0);
    struct RestoreDaemon {
        std::string script;
        ~RestoreDaemon() { EXPECT_EQ(std::system(script.c_str()), 0); }
    } restore{script};

    const std::string first = uniqueName("room-first");
    const std::string second = uniqueName("room-second");
    auto firstPublisher = publish(first, 40231);
    std::map<std::string, std::shared_ptr<DiscoveredService>> found;
    std::set<std::string> removed;
    auto browser = ServiceBrowser::create();
    browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                   {[&](const auto& service) { found[service->identity().name] = service; },
                    [&](const auto& service) { removed.insert(service->identity().name); }});
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return found.contains(first); }, patience));
    std::vector<ResolveResult> firstAnswers;
    found.at(first)->resolve([&](const ResolveResult& result) { firstAnswers.push_back(result); });
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return !firstAnswers.empty(); }, patience));
    ASSERT_TRUE(firstAnswers[0].has_value()) << firstAnswers[0].error();

    auto secondPublisher = publish(second, 40232);
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return found.contains(second); }, patience));
    std::vector<ResolveResult> secondAnswers;
    found.at(second)->resolve([&](const ResolveResult& result) { secondAnswers.push_back(result); });
    runFor(mainQueue(), 3s);
    ASSERT_TRUE(secondAnswers.empty()) << "refused for lack of room, answered: "
                                       << (secondAnswers[0].has_value() ? "resolved" : secondAnswers[0].error());

    // The first service's resolver goes with it, and the second gets its room.
    firstPublisher.reset();
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return removed.contains(first); }, patience));
    const auto removedAt = Clock::now();
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return !secondAnswers.empty(); }, afterResume));
    std::cout << "the refused resolver was made " << millisecondsSince(removedAt).count()
              << " ms after the removal freed room\n";
    ASSERT_TRUE(secondAnswers[0].has_value()) << secondAnswers[0].error();
    EXPECT_EQ(firstAnswers.size(), 1u);
}

}  // namespace
}  // namespace zelcora
