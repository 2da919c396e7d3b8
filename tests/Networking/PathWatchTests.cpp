// What the path watch decides from routing events, without a socket: each
// scenario is a list of events and the outcome expected after each one.

#include "Networking/PathWatch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelcora {
namespace {

namespace ip = boost::asio::ip;

// The watch is built around `localAddress`; `otherAddress` is a different source, used for changes
// that must not count and for reroutes.
const ip::address localAddress = ip::make_address("10.77.1.2");
const ip::address otherAddress = ip::make_address("10.77.2.2");
// Interface indexes: `pathInterface` is the one the first route uses, `otherInterface` any other.
constexpr int pathInterface = 2;
constexpr int otherInterface = 5;
// What the answer to the first question reports. Later answers are compared with it to decide
// whether the route moved.
const RouteChoice original{pathInterface, localAddress};

// One outcome's expected fields. An empty `viability` means no change in viability is reported.
struct Expect {
    std::optional<bool> viability;
    bool reconnect = false;
    bool ask = false;
};
// `nothing` expects no output at all; `asks` expects only a new route question.
constexpr Expect nothing{};
constexpr Expect asks{std::nullopt, false, true};

struct Step {
    RouteEvent event;
    Expect expect;
};

// Builds a routing answer to question number `question`; an empty choice means no route was found.
RouteEvent answer(std::uint32_t question, std::optional<RouteChoice> choice) {
    return RouteAnswer{question, choice};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Every scenario starts with the first question (1) answered by `original`.
void play(const Scenario& scenario) {
    // Each scenario and each step is traced, so a failure names both.
    SCOPED_TRACE(scenario.name);
    PathWatch watch(localAddress);
    // Starting asks the first question, number 1.
    ASSERT_TRUE(watch.start().askRoute);
    // Answering it with `original` makes that route the path, which by itself reports nothing.
    const auto first = watch.handle(answer(1, original));
    ASSERT_FALSE(first.viability || first.suggestReconnect || first.askRoute);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        // Steps are numbered from 1 in the trace.
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const auto outcome = watch.handle(scenario.steps[i].event);
        const Expect& expect = scenario.steps[i].expect;
        EXPECT_EQ(outcome.viability, expect.viability);
        EXPECT_EQ(outcome.suggestReconnect, expect.reconnect);
        EXPECT_EQ(outcome.askRoute, expect.ask);
    }
}

// Each scenario runs on a fresh watch, so no state carries from one to the next.
TEST(PathWatch, DecidesViabilityAndReconnectsFromRoutingEvents) {
    const Scenario scenarios[] = {
        {"the local address goes and comes back",
         {
             {AddressChange{pathInterface, localAddress, true}, {false, true, false}},
             {RouteChange{}, asks},
             {answer(2, std::nullopt), nothing},  // its prefix route went with it
             {AddressChange{pathInterface, localAddress, false}, {true, false, false}},
             {RouteChange{}, asks},
             {answer(3, original), nothing},
         }},
        {"other addresses do not matter",
         {
             {AddressChange{pathInterface, otherAddress, true}, nothing},
             {AddressChange{otherInterface, otherAddress, false}, nothing},
         }},
        {"the interface goes down and up",
         {
             {LinkChange{pathInterface, false, false, 0, {}}, {false, false, false}},
             {LinkChange{pathInterface, false, false, 0, {}}, nothing},
             {RouteChange{}, asks},
             {answer(2, std::nullopt), nothing},
             {LinkChange{pathInterface, true, false, 0, {}}, {true, false, false}},
         }},
        {"the interface is removed", {{LinkChange{pathInterface, true, true, 0, {}}, {false, false, false}}}},
        {"another interface does not matter", {{LinkChange{otherInterface, false, true, 0, {}}, nothing}}},
        {"a reroute by another interface is suggested once until it ends",
         {
             {RouteChange{}, asks},
             {answer(2, RouteChoice{otherInterface, otherAddress}), {std::nullopt, true, false}},
             {RouteChange{}, asks},
             {answer(3, RouteChoice{otherInterface, otherAddress}), nothing},
             {RouteChange{}, asks},
             {answer(4, original), nothing},
             {RouteChange{}, asks},
             {answer(5, RouteChoice{otherInterface, otherAddress}), {std::nullopt, true, false}},
         }},
        {"another source on the same interface is a reroute too",
         {
             {RouteChange{}, asks},
             {answer(2, RouteChoice{pathInterface, otherAddress}), {std::nullopt, true, false}},
         }},
        {"an address gone while rerouted suggests nothing more",
         {
             {RouteChange{}, asks},
             {answer(2, RouteChoice{otherInterface, otherAddress}), {std::nullopt, true, false}},
             {AddressChange{pathInterface, localAddress, true}, {false, false, false}},
         }},
        {"changes while a question is out are asked about once, after its answer",
         {
             {RouteChange{}, asks},
             {RouteChange{}, nothing},
             {RouteChange{}, nothing},
             {answer(1, RouteChoice{otherInterface, otherAddress}), nothing},  // an old question's number
             {answer(2, original), asks},
             {answer(3, original), nothing},
         }},
    };
    for (const auto& scenario : scenarios) play(scenario);
}

// Before any route is known, a link change cannot be tied to the path, so viability is not
// reported.
TEST(PathWatch, TheFirstRouteFoundIsThePathAndLinksCountOnlyOnceItIsKnown) {
    PathWatch watch(localAddress);
    (void)watch.start();
    // Before the answer no interface is known to be the path's.
    EXPECT_FALSE(watch.handle(LinkChange{pathInterface, false, false, 0, {}}).viability);
    // No route at first: there is no path to move away from, so nothing is suggested.
    EXPECT_FALSE(watch.handle(answer(1, std::nullopt)).suggestReconnect);
    EXPECT_TRUE(watch.handle(RouteChange{}).askRoute);
    // No route at first: the first route found is the path.
    EXPECT_FALSE(watch.handle(answer(2, original)).suggestReconnect);
    EXPECT_TRUE(watch.handle(RouteChange{}).askRoute);
    // Once the path is known, a different interface and source is a reroute.
    EXPECT_TRUE(watch.handle(answer(3, RouteChoice{otherInterface, otherAddress})).suggestReconnect);
}

TEST(PathWatch, AQuestionThatCouldNotBeSentIsAskedAtTheNextChange) {
    PathWatch watch(localAddress);
    (void)watch.start();
    (void)watch.handle(answer(1, original));
    EXPECT_TRUE(watch.handle(RouteChange{}).askRoute);
    // Question 2 is marked as never sent.
    watch.questionLost();
    EXPECT_TRUE(watch.handle(RouteChange{}).askRoute);
    // The lost question kept its number, so the one asked again is number 3.
    EXPECT_EQ(watch.question(), 3u);
}

}  // namespace
}  // namespace zelcora
