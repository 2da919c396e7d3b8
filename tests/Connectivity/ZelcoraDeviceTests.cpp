// The device object against the device simulator over loopback: its
// construction, connect, disconnect and ping.

#include "Connectivity/DeviceFixture.hpp"

#include "Networking/ZelcoraNetwork.hpp"

#include <boost/json.hpp>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::Script;
using testsupport::context;
using testsupport::property;
using testsupport::bound;
using testsupport::DeviceTest;
using testsupport::netOf;
using testsupport::runUntil;

// Creating from an address builds the network object at once with the same ip and port, but does
// not connect it.
TEST(ZelcoraDeviceConstruction, ADeviceFromAnAddressIsReadyAtOnce) {
    auto device = ZelcoraDevice::create("192.0.2.7", 5000, "Counter 2");
    EXPECT_EQ(device->info().ip, "192.0.2.7");
    EXPECT_EQ(device->info().port, 5000);
    EXPECT_EQ(device->info().name, std::optional<std::string>("Counter 2"));
    ASSERT_TRUE(netOf(*device));
    EXPECT_EQ(netOf(*device)->ip(), "192.0.2.7");
    EXPECT_EQ(netOf(*device)->port(), 5000);
    EXPECT_FALSE(netOf(*device)->isConnected());
}

// The base fixture's connect() brings the device up against the simulator before any of these
// checks.
TEST_F(DeviceTest, ConnectAnswersTrueAndRecordsTheRequestAfterHandingItOn) {
    connect();
    EXPECT_TRUE(netOf(*device)->isConnected());
    const auto names = eventNames();
    ASSERT_EQ(names.size(), 2u);
    // The connection stands on a later turn of the queue than the request.
    EXPECT_EQ(names[0], "ios_device_connection_requested");
    EXPECT_EQ(names[1], "ios_device_connected");
    // From connect on, every event describes this device.
    const auto* requested = telemetry.last("ios_device_connection_requested");
    ASSERT_TRUE(property(*requested, "Device"));
    // The port is recorded as a string property, so it is compared with the port's decimal text.
    const Properties& described = *property(*requested, "Device")->as<Properties>();
    EXPECT_EQ(described.at("Port"), Property(std::to_string(simulator.port())));
    EXPECT_EQ(*context(*requested, "Function"), Property("connect(timeout:handler:)"));
    EXPECT_EQ(*context(*requested, "File"), Property("ZelcoraDevice.cpp"));
}

// An empty address fails before anything reaches the queue, so the answer is already set when
// connect returns.
TEST_F(DeviceTest, ConnectWithAnEmptyAddressFailsAtOnceBeforeTheRequestIsRecorded) {
    auto empty = ZelcoraDevice::create("", 0, std::nullopt);
    std::optional<bool> answer;
    std::size_t recordedBeforeAnswer = 0;
    empty->connect(1.0, [&](bool ok) {
        answer = ok;
        // Snapshots the events at answer time; zero shows that the request event is written only
        // after the handler ran.
        recordedBeforeAnswer = eventNames().size();
    });
    EXPECT_EQ(answer, std::optional<bool>(false));
    EXPECT_EQ(recordedBeforeAnswer, 0u);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"ios_device_connection_requested"});
}

// Even when not connected, disconnect reports the Manual reason before it returns.
TEST_F(DeviceTest, DisconnectTellsManualBeforeReturningWhetherConnectedOrNot) {
    device->disconnect();
    EXPECT_EQ(calls, std::vector<std::string>{"disconnect:Manual."});

    connect();
    calls.clear();
    device->disconnect();
    EXPECT_EQ(calls, std::vector<std::string>{"disconnect:Manual."});
    EXPECT_FALSE(netOf(*device)->isConnected());
    const auto* event = telemetry.last("ios_device_disconnected");
    ASSERT_TRUE(event);
    EXPECT_EQ(*property(*event, "Disconnection Reason"), Property("Manual."));
    // The event is written by the callback wiring, not by disconnect itself.
    EXPECT_EQ(*context(*event, "Function"), Property("setupCallbacks()"));
    // The simulator's first connection closed with the normal closure code 1000.
    auto record = simulator.waitForEnd(0, bound, testsupport::drain);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->closeCode, std::optional<std::uint16_t>(1000));
}

TEST_F(DeviceTest, PingIsAnsweredWithoutRecordingAnything) {
    std::optional<bool> offline;
    // When not connected, the handler runs before ping returns.
    device->ping(1.0, [&](bool ok) { offline = ok; });
    EXPECT_EQ(offline, std::optional<bool>(false)) << "not connected answers at once";

    connect();
    const auto before = eventNames().size();
    std::optional<bool> answer;
    device->ping(2.0, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    // Neither the request nor its answer adds an event.
    EXPECT_EQ(eventNames().size(), before);

    // Without a terminal the ping carries an empty authInfo and no payload.
    auto frame = simulator.waitForOperation("ping", bound);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->problem, "");
    ASSERT_TRUE(frame->header());
    EXPECT_EQ(frame->header()->at("authInfo"), boost::json::object{});
    EXPECT_FALSE(frame->json->as_object().contains("payload"));
}

TEST_F(DeviceTest, APingWithoutReplyAnswersFalseAtItsTimeOut) {
    connect();
    simulator.scriptNext("ping", Script::never());
    std::optional<bool> answer;
    const auto start = std::chrono::steady_clock::now();
    device->ping(0.2, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    // Measured on a steady clock, the answer comes no sooner than the 0.2-second time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(DeviceTest, APingIsNotFailedByADisconnectionButEndsAtItsTimeOut) {
    connect();
    simulator.scriptNext("ping", Script::never());
    std::optional<bool> answer;
    device->ping(0.2, [&](bool ok) { answer = ok; });
    // The disconnection leaves the ping pending; only its time-out answers it, with false.
    device->disconnect();
    EXPECT_FALSE(answer.has_value());
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

TEST_F(DeviceTest, AReleasedDeviceHearsNothingAndTakesItsSubscriptionsWithIt) {
    connect();
    std::weak_ptr<ZelcoraNetwork> net = netOf(*device);
    // This drops the test's reference to the device; the network object goes only after the queue
    // has run, and no callback reaches the recorded calls.
    device.reset();
    ASSERT_TRUE(runUntil([&] { return net.expired(); }))
        << "the connection object goes with its device once the queue has run";
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zelcora
