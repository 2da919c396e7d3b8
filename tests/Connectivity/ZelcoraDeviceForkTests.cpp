// A process that forks while its device is connected and a purchase waits
// for the device's answer. Whatever the child does with what it inherited
// (keeps it while it works on a connection of its own, releases it, connects
// or disconnects it), every frame the device sends on the parent's connection
// reaches the parent, and in the child the inherited connection ends there
// alone, once, at once. The child tells its main queue of the fork, as Asio
// asks of a process that goes on using it.

#include "Support/ForkedChild.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/ZelcoraDevice.hpp>
#include <zelcora/ZelcoraJob.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::DeviceSimulator;
using simulator::Script;
using testsupport::runFor;
using testsupport::runUntil;
using Lines = std::vector<std::string>;
using PurchaseJob = ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;

// Long enough that nothing in these rows may end by its time-out.
constexpr double requestTimeout = 10.0;
// The device answers a purchase this long after its request: the parent's
// answer comes while the child is at work.
constexpr auto purchaseDelay = 600ms;
// The parent's pings, at least: some of them go out while the child works.
constexpr std::size_t minimumPings = 8;

// What a device's application heard.
struct Heard {
    std::vector<std::string> disconnections;
    std::optional<std::string> purchase;  // "approved", or what the start heard instead
    std::vector<bool> pings;

    std::string disconnectionsText() const {
        if (disconnections.empty()) return "none";
        std::string text;
        for (const auto& reason : disconnections) text += (text.empty() ? "" : ", ") + reason;
        return text;
    }
};

// A device connected and signed in on the simulator, with a purchase of its
// own under way.
struct Till {
    std::shared_ptr<ZelcoraDevice> device;
    std::shared_ptr<ZelcoraTerminal> terminal;
    std::shared_ptr<PurchaseJob> job;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();

    // False when the device could not be connected or signed in.
    bool open(const std::string& address, std::uint16_t port) {
        device = ZelcoraDevice::create(address, port, std::nullopt);
        device->onDisconnect = [heard = heard](const DisconnectionReason& reason) {
            heard->disconnections.push_back(reason.description());
        };
        if (!testsupport::connectAndWait(*device)) return false;
        std::optional<AuthResult<AuthenticationObjects>> login;
        device->login(LoginMethod::jwt("jwt-omar"), true, 30, requestTimeout,
                      [&login](AuthResult<AuthenticationObjects> result) { login.emplace(std::move(result)); });
        if (!runUntil([&] { return login.has_value(); }) || !*login || !(*login)->terminal()) return false;
        terminal = (*login)->terminal();
        return true;
    }

    void startPurchase(const std::string& jobID) {
        job = terminal->purchase(jobID, "INV-" + jobID, 12.5, false, false, true, 60, requestTimeout);
        job->start([heard = heard](PurchaseJob::StartResult result) {
            heard->purchase = result ? std::string(rawValue(result->status())) : result.error().description();
        });
    }

    void ping() {
        device->ping(requestTimeout, [heard = heard](bool answered) { heard->pings.push_back(answered); });
    }
};

// Runs the child's main queue until `done` holds, within a bound that leaves
// the child time to report.
bool childRunsUntil(const std::function<bool()>& done) { return runUntil(mainQueue(), done, 6000ms); }

Lines inheritedLines(const Till& inherited) {
    return {"inherited purchase: " + inherited.heard->purchase.value_or("none"),
            "inherited disconnections: " + inherited.heard->disconnectionsText()};
}

const std::string endedByTheFork =
    "Failed to receive a response. Reason: Web socket has disconnected. Case: Error: The connection stays with the "
    "process this one was forked from.";
const std::string endedByTheChild =
    "Failed to receive a response. Reason: Web socket has disconnected. Case: Manual.";

struct ChildRow {
    std::string name;
    // What the child does; `address` and `port` are the simulator's (the
    // child must not touch the simulator itself: its thread stayed with the
    // parent).
    std::function<Lines(Till& inherited, const std::string& address, std::uint16_t port)> child;
    Lines expected;
};

TEST(ZelcoraDeviceFork, AChildLeavesItsParentsConnectionToTheParentWhateverItDoesWithIt) {
    const std::vector<ChildRow> rows{
        {"keeps what it inherited and works on a device of its own",
         [](Till& inherited, const std::string& address, std::uint16_t port) -> Lines {
             Till own;
             if (!own.open(address, port)) return {"the child's own device did not sign in"};
             own.startPurchase("CHILD-1");
             for (int i = 0; i < 5; ++i) {
                 own.ping();
                 runFor(mainQueue(), 50ms);
             }
             childRunsUntil([&] {
                 return own.heard->purchase && own.heard->pings.size() == 5 && inherited.heard->purchase;
             });
             runFor(mainQueue(), 100ms);  // nothing more comes
             Lines lines{"own purchase: " + own.heard->purchase.value_or("none"),
                         "own pings answered: " + std::to_string(std::count(own.heard->pings.begin(),
                                                                            own.heard->pings.end(), true))};
             for (auto& line : inheritedLines(inherited)) lines.push_back(std::move(line));
             return lines;
         },
         {"own purchase: approved", "own pings answered: 5", "inherited purchase: " + endedByTheFork,
          "inherited disconnections: Error: The connection stays with the process this one was forked from."}},
        // The connection object outlives the device by a turn or two (its
        // subscriptions' removal holds it), and what ends first in the child,
        // its copy of the session or the object, tells the end.
        {"releases the inherited device",
         [](Till& inherited, const std::string&, std::uint16_t) -> Lines {
             inherited.device.reset();
             childRunsUntil([&] { return inherited.heard->purchase.has_value(); });
             runFor(mainQueue(), 100ms);
             const std::string& heard = inherited.heard->purchase.value_or("none");
             const bool ended = heard == endedByTheFork || heard == endedByTheChild;
             return {"inherited purchase: " + (ended ? "ended with its connection" : heard),
                     "inherited disconnections: " + inherited.heard->disconnectionsText()};
         },
         {"inherited purchase: ended with its connection", "inherited disconnections: none"}},
        {"connects the inherited device again",
         [](Till& inherited, const std::string&, std::uint16_t) -> Lines {
             std::optional<bool> connected;
             inherited.device->connect(2.0, [&](bool ok) { connected = ok; });
             childRunsUntil([&] { return connected && inherited.heard->purchase; });
             // The new connection is the child's own.
             inherited.ping();
             childRunsUntil([&] { return !inherited.heard->pings.empty(); });
             runFor(mainQueue(), 100ms);
             const bool pinged = inherited.heard->pings == std::vector<bool>{true};
             Lines lines{std::string("connected: ") + (connected == true ? "true" : "false"),
                         std::string("ping on it: ") + (pinged ? "true" : "false")};
             for (auto& line : inheritedLines(inherited)) lines.push_back(std::move(line));
             return lines;
         },
         {"connected: true", "ping on it: true", "inherited purchase: " + endedByTheChild,
          "inherited disconnections: Manual."}},
        {"disconnects the inherited device",
         [](Till& inherited, const std::string&, std::uint16_t) -> Lines {
             inherited.device->disconnect();
             childRunsUntil([&] { return inherited.heard->purchase.has_value(); });
             runFor(mainQueue(), 100ms);
             return inheritedLines(inherited);
         },
         {"inherited purchase: " + endedByTheChild, "inherited disconnections: Manual."}},
    };

    for (const ChildRow& row : rows) {
        SCOPED_TRACE("the child " + row.name);
        testsupport::drain();
        DeviceSimulator simulator;
        simulator.script("purchase", Script{}.after(purchaseDelay));
        const std::string address = simulator.address();
        const std::uint16_t port = simulator.port();
        Till parent;
        ASSERT_TRUE(parent.open(address, port));
        parent.startPurchase("PARENT-1");
        ASSERT_TRUE(simulator.waitForOperation("purchase", 2s, [] { runFor(mainQueue(), 5ms); }));
        // The simulator's thread comes to rest before the fork: the
        // sanitizers' allocator is not safe to fork while another thread
        // allocates.
        runFor(mainQueue(), 50ms);

        // The parent pings every 100 ms while the child works, and on until
        // its purchase is answered; answers come on its loop.
        auto nextPing = std::chrono::steady_clock::now();
        std::size_t pingsSent = 0;
        const auto pingAndRun = [&] {
            const bool pinging = !parent.heard->purchase || pingsSent < minimumPings;
            if (pinging && std::chrono::steady_clock::now() >= nextPing) {
                parent.ping();
                ++pingsSent;
                nextPing += 100ms;
            }
            runFor(mainQueue(), 5ms);
        };
        testsupport::ForkedChildOptions options;
        options.limit = 15s;
        options.meanwhile = pingAndRun;
        options.notified = &mainQueue();
        const auto child =
            testsupport::runInForkedChild([&] { return row.child(parent, address, port); }, options);
        EXPECT_EQ(child, std::optional<Lines>(row.expected));

        const auto deadline = std::chrono::steady_clock::now() + 12s;
        while (std::chrono::steady_clock::now() < deadline &&
               !(parent.heard->purchase && pingsSent >= minimumPings && parent.heard->pings.size() == pingsSent)) {
            pingAndRun();
        }
        EXPECT_EQ(parent.heard->purchase, std::optional<std::string>("approved"));
        EXPECT_EQ(parent.heard->pings, std::vector<bool>(pingsSent, true));
        EXPECT_EQ(parent.heard->disconnectionsText(), "none");
        const auto connections = simulator.connections();
        ASSERT_FALSE(connections.empty());
        EXPECT_FALSE(connections[0].ended);
        EXPECT_EQ(connections[0].closeCode, std::nullopt);
        parent.device->disconnect();
    }
}

}  // namespace
}  // namespace zelcora
