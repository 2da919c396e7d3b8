// A discovered device as the results of resolving its service reach it: a
// further result makes it anew on the address it gives, and the session it
// replaces answers whatever it still owed, once.

#include "Connectivity/DeviceFixture.hpp"

#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Constants.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace zelcora {
namespace {

using simulator::Script;
using testsupport::bound;
using testsupport::DeviceTest;
using testsupport::drain;
using testsupport::netOf;
using testsupport::runUntil;
using Access = internal::Access<ZelcoraDevice>;

// The identity every resolution in these tests is reported for; its name reaches info().name only
// when a result carries a usable address, so a failed result leaves the name unset.
const ServiceIdentity counterService{"Counter 3", std::string(constants::serviceType), "local"};

ServiceResolution resolutionAt(const std::string& ip, std::uint16_t port) {
    SocketAddress address;
    auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
    // The length tells the reader how much of the generic storage holds the address, here exactly
    // one sockaddr_in.
    address.length = sizeof(sockaddr_in);
    return ServiceResolution{"counter-3.local", {address}};
}

// Records every creation result the device reports, in order, so a test can count how often a
// resolution rebuilt the device and whether each rebuild succeeded.
class DeviceResolutionTest : public DeviceTest {
public:
    void SetUp() override {
        DeviceTest::SetUp();
        // Registered after the base SetUp, which has to have made the device first.
        Access::setOnCreate(*device, [this](bool isCreated) { created.push_back(isCreated); });
    }

    // Hands the result to the device as the discovery path would, always for counterService.
    void resolve(const ResolveResult& result) { Access::resolved(*device, counterService, result); }

    std::vector<bool> created;
};

TEST_F(DeviceResolutionTest, AFurtherResolutionMakesTheDeviceAnewAndTheOldSessionAnswersWhatItOwed) {
    connect();
    // Weak pointers let the test watch the old network and authentication objects go away without
    // keeping them alive itself.
    const std::weak_ptr<ZelcoraNetwork> oldNet = netOf(*device);
    const std::weak_ptr<ZelcoraAuthentication> oldAuth = device->auth();

    // Two requests the device leaves unanswered: a login, which the session
    // owns, and a ping, which a disconnection does not fail.
    simulator.scriptNext("authenticate", Script::never());
    simulator.scriptNext("ping", Script::never());
    std::vector<std::string> logins;
    std::vector<bool> pings;
    device->login(LoginMethod::mobile("+966500000001"), true, 30, 60.0, [&](AuthResult<AuthenticationObjects> result) {
        logins.push_back(result ? "success" : result.error().description());
    });
    device->ping(60.0, [&](bool ok) { pings.push_back(ok); });
    // Waiting for the ping frame makes sure both requests have reached the simulator, so they are
    // in flight when the resolution arrives.
    ASSERT_TRUE(simulator.waitForOperation("ping", bound, drain));

    // A second simulator gives the resolution another address and port to move the device to.
    simulator::DeviceSimulator moved;
    resolve(resolutionAt(moved.address(), moved.port()));

    EXPECT_EQ(created, std::vector<bool>{true});
    EXPECT_EQ(device->info().ip, moved.address());
    EXPECT_EQ(device->info().port, moved.port());
    EXPECT_EQ(device->info().name, std::optional<std::string>("Counter 3"));
    ASSERT_TRUE(netOf(*device));
    EXPECT_NE(netOf(*device), oldNet.lock());
    EXPECT_EQ(netOf(*device)->port(), moved.port());
    // The rebuilt network object exists but has not connected yet.
    EXPECT_FALSE(netOf(*device)->isConnected());
    ASSERT_TRUE(device->auth());
    EXPECT_NE(device->auth(), oldAuth.lock());

    // The old session closed and failed its requests in flight; the device
    // does not report the end of a session it no longer has.
    EXPECT_EQ(logins,
              std::vector<std::string>{"Failed to receive a response. Reason: Web socket has disconnected. Case: Manual."});
    EXPECT_TRUE(calls.empty());
    // The ping answer and the release of the old objects come on later turns of the queue, so all
    // three are awaited together.
    ASSERT_TRUE(runUntil([&] { return !pings.empty() && oldNet.expired() && oldAuth.expired(); }));
    EXPECT_EQ(pings, std::vector<bool>{false});
    const auto ended = simulator.waitForEnd(0, bound, drain);
    ASSERT_TRUE(ended);
    // 1000 is the WebSocket normal closure code.
    EXPECT_EQ(ended->closeCode, std::optional<std::uint16_t>(1000));

    // The new session is the device's, and the device hears it.
    ASSERT_TRUE(testsupport::connectAndWait(*device));
    ASSERT_TRUE(moved.sendUnsolicited("pause"));
    EXPECT_TRUE(runUntil([&] { return std::count(calls.begin(), calls.end(), "pause") == 1; }));

    // Moving back rebuilds a second time, giving {true, true}, while the first session's handlers
    // stay at one answer each.
    resolve(resolutionAt(simulator.address(), simulator.port()));
    EXPECT_EQ(created, (std::vector<bool>{true, true}));
    EXPECT_EQ(device->info().port, simulator.port());
    EXPECT_EQ(logins.size(), 1u);
    EXPECT_EQ(pings.size(), 1u);
}

// A stalled handshake keeps the connect attempt pending when the resolution replaces the session.
TEST_F(DeviceResolutionTest, AConnectionAttemptInFlightIsAnsweredFalseOnce) {
    simulator.setHandshake(simulator::HandshakeMode::stall);
    std::vector<bool> answers;
    device->connect(60.0, [&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(simulator.waitForConnection(0, bound, drain));

    resolve(resolutionAt(simulator.address(), simulator.port()));
    ASSERT_TRUE(runUntil([&] { return !answers.empty(); }));
    // Extra run time gives a duplicate answer room to appear before the answers are counted.
    testsupport::runFor(mainQueue(), std::chrono::milliseconds(100));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(created, std::vector<bool>{true});
}

// Neither a failure nor a resolution with an empty address list gives a usable address, so each
// reports false to onCreate.
TEST_F(DeviceResolutionTest, AResultWithoutAUsableAddressTellsFalseAndChangesNothing) {
    const std::vector<ResolveResult> results{
        Failure{std::string("Timeout reached")},
        ServiceResolution{"counter-3.local", {}},
    };
    const auto net = netOf(*device);
    const auto auth = device->auth();
    for (const auto& result : results) resolve(result);
    EXPECT_EQ(created, (std::vector<bool>{false, false}));
    EXPECT_EQ(netOf(*device), net);
    EXPECT_EQ(device->auth(), auth);
    EXPECT_EQ(device->info().ip, simulator.address());
    EXPECT_EQ(device->info().name, std::nullopt);
}

}  // namespace
}  // namespace zelcora
