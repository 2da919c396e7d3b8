/*
 * Exercises the service browser against the fixture's avahi-daemon: each test publishes services
 * with ServicePublisher, browses for them with a ServiceBrowser whose found and removed reports go
 * into a Reports, and resolves the reported services to check the address a device would connect
 * to. DiscoveryTest::SetUp points DBUS_SYSTEM_BUS_ADDRESS at the fixture's private bus before any
 * browser exists, so every search here talks to that daemon. Nothing answers by itself: each wait
 * pumps the main queue with runUntil or runFor, and the browser's handlers and resolution
 * callbacks run there. The cases cover removal, release of the browser, Avahi's own resolver
 * time-out, address and text changes, a fork, a daemon restart and a process with no bus at all.
 */
#include "Connectivity/ResolvedAddress.hpp"
#include "Connectivity/ServiceDiscovery.hpp"
#include "Utilities/Constants.hpp"

#include "Discovery/DiscoveryEnvironment.hpp"
#include "Support/ForkedChild.hpp"
#include "Support/RunQueue.hpp"
#include "simulator/ServicePublisher.hpp"

#include <zelcora/DebugConsole.hpp>
#include <zelcora/MainQueue.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelcora {

// Found by argument-dependent lookup, so that a failure names the address.
inline void PrintTo(const IpAndPort& endpoint, std::ostream* out) { *out << endpoint.ip << ":" << endpoint.port; }

namespace {

using namespace std::chrono_literals;
using simulator::ServicePublisher;
using testsupport::patience;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::uniqueName;
using tcp = boost::asio::ip::tcp;

using Endpoint = IpAndPort;

// The address a device would connect to: the first one, IPv4 or IPv6.
std::optional<Endpoint> endpointOf(const ServiceResolution& resolution) { return resolvedAddress(resolution); }

// What a browser reported, kept in order.
struct Reports {
    // Every report is kept in arrival order, repeats included, so the counts below tell a service
    // reported twice from one reported once; holding the shared_ptr keeps each reported service
    // alive after the browser is gone.
    std::vector<std::shared_ptr<DiscoveredService>> found;
    std::vector<std::shared_ptr<DiscoveredService>> removed;

    // Matches on the name alone, not on type or domain; a linear scan, which is enough for the few
    // reports a test sees.
    static std::size_t count(const std::vector<std::shared_ptr<DiscoveredService>>& list, const std::string& name) {
        return std::count_if(list.begin(), list.end(), [&](const auto& service) { return service->identity().name == name; });
    }
    std::size_t foundCount(const std::string& name) const { return count(found, name); }
    std::size_t removedCount(const std::string& name) const { return count(removed, name); }

    // Scans from the back, so the newest report for the name wins; returns nullptr if the name was
    // never reported, which is why callers first wait until its count is above zero.
    static std::shared_ptr<DiscoveredService> last(const std::vector<std::shared_ptr<DiscoveredService>>& list,
                                                   const std::string& name) {
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->identity().name == name) return *it;
        return nullptr;
    }

    // Both lambdas capture this, so this Reports must outlive every browser it is handed to.
    ServiceBrowser::Handlers handlers() {
        return {[this](const auto& service) { found.push_back(service); },
                [this](const auto& service) { removed.push_back(service); }};
    }
};

// Resolves and runs the main queue until the answer comes.
std::optional<ResolveResult> resolveNow(DiscoveredService& service) {
    // Stays empty if no answer comes within patience; callers tell that case from a failed
    // resolution.
    std::optional<ResolveResult> answer;
    service.resolve([&answer](const ResolveResult& result) { answer = result; });
    runUntil(mainQueue(), [&] { return answer.has_value(); }, patience);
    // Stops the resolution before returning, because its callback writes to the local answer, and
    // a running resolution can report again when the address changes.
    service.stop();
    return answer;
}

class ServiceBrowserTest : public testsupport::DiscoveryTest {
protected:
    // Browses the device service type in the configured domain, reporting into the fixture's
    // Reports.
    std::shared_ptr<ServiceBrowser> startBrowser() {
        auto browser = ServiceBrowser::create();
        browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain), reports.handlers());
        return browser;
    }

    Reports reports;
};

TEST_F(ServiceBrowserTest, PublishedServiceIsFoundOnceResolvedConnectedToAndRemoved) {
    auto& queue = mainQueue();
    // Port 0 lets the system pick a free port; the listener runs on the main queue, so its accept
    // completes only while that queue is pumped.
    tcp::acceptor listener(queue, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    const std::string name = uniqueName("found");
    auto publisher = publish(name, port);
    auto browser = startBrowser();

    // Waits for this test's name rather than for any report, since other services of the fixture
    // may be announced as well.
    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(name) > 0; }, patience));
    const auto service = Reports::last(reports.found, name);
    EXPECT_EQ(service->identity().type, constants::serviceType);
    EXPECT_EQ(service->identity().domain, "local");

    const auto resolved = resolveNow(*service);
    ASSERT_TRUE(resolved) << "no answer";
    ASSERT_TRUE(resolved->has_value()) << resolved->error();
    EXPECT_EQ(endpointOf(**resolved), (Endpoint{"127.0.0.1", port}));
    EXPECT_FALSE((*resolved)->hostName.empty());

    // The resolved address reaches the publisher's listener.
    const auto endpoint = endpointOf(**resolved);
    ASSERT_TRUE(endpoint);
    tcp::socket client(queue);
    tcp::socket accepted(queue);
    bool connected = false;
    bool acceptedOne = false;
    // Accept and connect are both asynchronous on the same queue; runUntil pumps until both
    // handlers have run without an error.
    listener.async_accept(accepted, [&](const boost::system::error_code& error) { acceptedOne = !error; });
    client.async_connect(tcp::endpoint(boost::asio::ip::make_address(endpoint->ip), endpoint->port),
                         [&](const boost::system::error_code& error) { connected = !error; });
    EXPECT_TRUE(runUntil(queue, [&] { return connected && acceptedOne; }, 5s));

    // Releasing the publisher withdraws the service, which the browser reports as removed.
    publisher.reset();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.removedCount(name) > 0; }, patience));
    EXPECT_EQ(reports.foundCount(name), 1u);
    EXPECT_EQ(reports.removedCount(name), 1u);

    // Gone from the network, the removed service still tells where it was.
    const auto removed = Reports::last(reports.removed, name);
    // Resolution of the removed service still answers, with the last address it had.
    const auto remembered = resolveNow(*removed);
    ASSERT_TRUE(remembered && remembered->has_value());
    EXPECT_EQ(endpointOf(**remembered), (Endpoint{"127.0.0.1", port}));
}

TEST_F(ServiceBrowserTest, TwoPublishersAreTwoServicesEachWithItsPort) {
    auto& queue = mainQueue();
    const std::string first = uniqueName("first");
    const std::string second = uniqueName("second");
    auto firstPublisher = publish(first, 40001);
    auto secondPublisher = publish(second, 40002);
    auto browser = startBrowser();

    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(first) && reports.foundCount(second); }, patience));
    // Resolved one after the other; resolveNow stops each resolution before the next begins.
    const auto firstResolved = resolveNow(*Reports::last(reports.found, first));
    const auto secondResolved = resolveNow(*Reports::last(reports.found, second));
    ASSERT_TRUE(firstResolved && firstResolved->has_value());
    ASSERT_TRUE(secondResolved && secondResolved->has_value());
    EXPECT_EQ(endpointOf(**firstResolved), (Endpoint{"127.0.0.1", 40001}));
    EXPECT_EQ(endpointOf(**secondResolved), (Endpoint{"127.0.0.1", 40002}));

    firstPublisher.reset();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.removedCount(first) > 0; }, patience));
    // Withdrawing the first service reports nothing for the second, and neither is reported found
    // a second time.
    EXPECT_EQ(reports.removedCount(second), 0u);
    EXPECT_EQ(reports.foundCount(first), 1u);
    EXPECT_EQ(reports.foundCount(second), 1u);
}

TEST_F(ServiceBrowserTest, ReleasingTheBrowserStopsReportsAndAnswers) {
    auto& queue = mainQueue();
    const std::string first = uniqueName("release-a");
    const std::string second = uniqueName("release-b");
    auto firstPublisher = publish(first, 40011);
    auto secondPublisher = publish(second, 40012);

    // Held in a shared_ptr captured by reference, so the found handler can release the browser
    // from inside its own report.
    std::shared_ptr<ServiceBrowser> browser = ServiceBrowser::create();
    std::shared_ptr<DiscoveredService> kept;
    bool answered = false;
    int foundReports = 0;
    // The first report of ours releases the browser; a resolution started just
    // before must never answer, and the other service is never reported.
    auto onFound = [&](const std::shared_ptr<DiscoveredService>& service) {
        // Services of other tests are ignored, so only the two published here count.
        if (service->identity().name != first && service->identity().name != second) return;
        ++foundReports;
        // After the release any further report would raise foundReports past one, which the test
        // forbids.
        if (!browser) return;
        kept = service;
        kept->resolve([&answered](const ResolveResult&) { answered = true; });
        browser.reset();
    };
    browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain), {onFound, {}});

    ASSERT_TRUE(runUntil(queue, [&] { return foundReports > 0; }, patience));
    firstPublisher.reset();
    secondPublisher.reset();
    // Three seconds leave room for a late report, a removal or an answer to arrive if the release
    // let one through.
    runFor(queue, 3s);
    EXPECT_EQ(foundReports, 1);
    EXPECT_FALSE(answered);

    // A new resolution on a service kept past its browser's release.
    kept->resolve([&answered](const ResolveResult&) { answered = true; });
    runFor(queue, 200ms);
    EXPECT_FALSE(answered) << "a service of a released browser answers nothing";
}

// Avahi's resolver gives up after five seconds but keeps listening; the
// resolution has no time limit, so it answers when the service comes back.
TEST_F(ServiceBrowserTest, ResolutionOutlastsAvahisOwnTimeout) {
    auto& queue = mainQueue();
    const std::string name = uniqueName("late");
    auto publisher = publish(name, 40031);
    auto browser = startBrowser();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(name) > 0; }, patience));
    publisher.reset();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.removedCount(name) > 0; }, patience));

    const auto service = Reports::last(reports.found, name);
    std::optional<ResolveResult> answer;
    service->resolve([&answer](const ResolveResult& result) { answer = result; });
    // Longer than Avahi's five-second give-up, so a time-out passed on as an answer would be
    // recorded here.
    runFor(queue, 6500ms);
    EXPECT_FALSE(answer) << "answered: " << (answer->has_value() ? "resolved" : answer->error());

    // Republished under the same name on another port; the answer must carry 40032, which shows it
    // comes from the service's return and not from its earlier address.
    publisher = publish(name, 40032);
    ASSERT_TRUE(runUntil(queue, [&] { return answer.has_value(); }, patience));
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(endpointOf(**answer), (Endpoint{"127.0.0.1", 40032}));
}

// Avahi reports the service again whenever one of its records changes; only
// a change of address is a new resolution.
TEST_F(ServiceBrowserTest, ARunningResolutionReportsEachNewAddressAndNotANewText) {
    auto& queue = mainQueue();
    const std::string name = uniqueName("moving");
    auto publisher = publishOnOwnHost(name, 40041, "127.0.0.1");
    auto browser = startBrowser();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(name) > 0; }, patience));

    const auto service = Reports::last(reports.found, name);
    std::vector<ResolveResult> results;
    service->resolve([&results](const ResolveResult& result) { results.push_back(result); });
    ASSERT_TRUE(runUntil(queue, [&] { return !results.empty(); }, patience));
    ASSERT_TRUE(results[0].has_value()) << results[0].error();
    EXPECT_EQ(endpointOf(*results[0]), (Endpoint{"127.0.0.1", 40041}));

    // A changed text record alone; the two seconds give a wrongly reported resolution time to show
    // up before the move.
    publisher->setText("state=busy");
    runFor(queue, 2s);
    publisher->moveTo("127.0.0.2");
    ASSERT_TRUE(runUntil(queue, [&] { return results.size() >= 2; }, patience));
    // The extra half second would catch a third result, which the size check then rejects.
    runFor(queue, 500ms);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[1].has_value()) << results[1].error();
    EXPECT_EQ(endpointOf(*results[1]), (Endpoint{"127.0.0.2", 40041}));
}

// A forked child holds a copy of the browser but not its thread, whose link
// to the daemon stays with the parent: the parent goes on finding services,
// and the child, which waits on nothing of the parent's, browses on a link of
// its own once it starts again.
TEST_F(ServiceBrowserTest, AForkedChildBrowsesOnALinkOfItsOwnAndLeavesItsParentsToTheParent) {
    auto& queue = mainQueue();
    const std::string before = uniqueName("before-fork");
    const std::string after = uniqueName("after-fork");
    auto publisherBefore = publish(before, 40041);
    auto browser = startBrowser();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(before) > 0; }, patience));

    // The limit bounds the whole child run, and meanwhile pumps the parent's queue every 5 ms
    // while it waits, so the parent's browser keeps running during the child's search.
    testsupport::ForkedChildOptions options;
    options.limit = patience + 10s;
    options.meanwhile = [&queue] { runFor(queue, 5ms); };
    options.notified = &queue;
    const auto child = testsupport::runInForkedChild(
        [&] {
            Reports own;
            browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                           own.handlers());
            if (!runUntil(queue, [&] { return own.foundCount(before) > 0; }, patience)) {
                return std::vector<std::string>{"not found"};
            }
            const auto resolved = resolveNow(*Reports::last(own.found, before));
            // The child releases its browser before returning its result.
            browser.reset();
            const auto endpoint = resolved && resolved->has_value() ? endpointOf(**resolved) : std::nullopt;
            return std::vector<std::string>{"found", endpoint ? std::to_string(endpoint->port) : "not resolved"};
        },
        options);
    // The child found the service published before the fork and resolved it to that publisher's
    // port.
    EXPECT_EQ(child, (std::optional<std::vector<std::string>>({"found", "40041"})));

    // After the child is done, the parent's original browser still finds a service published
    // later.
    auto publisherAfter = publish(after, 40042);
    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(after) > 0; }, patience));
    const auto resolved = resolveNow(*Reports::last(reports.found, after));
    ASSERT_TRUE(resolved && resolved->has_value());
    EXPECT_EQ(endpointOf(**resolved), (Endpoint{"127.0.0.1", 40042}));
}

// Stops and starts the daemon: run alone (see CMakeLists.txt).
TEST_F(ServiceBrowserTest, DaemonRestartRemovesServicesAndBrowsesAgain) {
    auto& queue = mainQueue();
    const std::string before = uniqueName("before-restart");
    const std::string after = uniqueName("after-restart");

    auto publisherBefore = publish(before, 40021);
    auto browser = startBrowser();
    ASSERT_TRUE(runUntil(queue, [&] { return reports.foundCount(before) > 0; }, patience));
    ASSERT_TRUE(resolveNow(*Reports::last(reports.found, before)));

    ::testing::internal::CaptureStdout();
    const std::string restart = std::string("bash '") + ZELCORA_AVAHI_SCRIPT + "' restart-avahi '" + environment + "'";
    ASSERT_EQ(std::system(restart.c_str()), 0);
    // The restarted daemon no longer holds the old service, so the browser reports it removed.
    ASSERT_TRUE(runUntil(queue, [&] { return reports.removedCount(before) > 0; }, patience));

    // The old daemon took this publisher's service along; a new one is found.
    auto publisherAfter = publish(after, 40022);
    // The result is stored before any assertion, so that GetCapturedStdout always runs and the
    // capture ends even if the wait fails.
    const bool foundAfter = runUntil(queue, [&] { return reports.foundCount(after) > 0; }, patience);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(foundAfter);
    EXPECT_EQ(reports.removedCount(before), 1u);
    EXPECT_EQ(reports.foundCount(before), 1u);
    EXPECT_NE(console.find("Avahi daemon went away"), std::string::npos) << console;

    // The removed service still resolves to the address it had before the restart.
    const auto remembered = resolveNow(*Reports::last(reports.removed, before));
    ASSERT_TRUE(remembered && remembered->has_value());
    EXPECT_EQ(endpointOf(**remembered), (Endpoint{"127.0.0.1", 40021}));
}

// Without a bus there is no client: the search does not start, which one
// console line says, and nothing is reported. A fresh process, since libdbus
// reads the bus address once per process.
TEST(ServiceBrowserWithoutDaemon, SaysWhyTheSearchDidNotStartAndReportsNothing) {
    // The threadsafe style runs the death test in a freshly executed copy of the test binary, so
    // libdbus there reads the nonexistent bus address set below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body prints a summary line to stderr and exits with code 0; EXPECT_EXIT requires that
    // exit code and matches the summary against stderr.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelcora-no-bus", 1);
            std::vector<std::string> lines;
            setDebugSink([&lines](std::string_view line) { lines.emplace_back(line); });
            int reports = 0;
            auto browser = ServiceBrowser::create();
            browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                           {[&](const auto&) { ++reports; }, [&](const auto&) { ++reports; }});
            runFor(mainQueue(), 300ms);
            browser.reset();
            setDebugSink({});
            // "ERROR: " and Avahi's text of the error.
            const std::string prefix = "[\"ERROR: ";
            const bool saysWhy = lines.size() == 1 && lines[0].starts_with(prefix) && lines[0].size() > prefix.size() + 2;
            std::cerr << "lines=" << lines.size() << " reports=" << reports << " saysWhy=" << saysWhy << "\n";
            for (const auto& line : lines) std::cerr << line << "\n";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "lines=1 reports=0 saysWhy=1");
}

}  // namespace
}  // namespace zelcora
