/*
 * Checks how DeviceSimulator handles connections from a phone. It listens on a loopback port and
 * records each connection with its device-info header and target. On request it refuses, stalls or
 * resets the handshake, and it ends a connection either with a normal close or with a bare drop.
 * Each test builds its own DeviceSimulator and connects one or more PhoneClient objects to its
 * port. Connection records are indexed in the order the connections arrive (0, 1, …), and each
 * waitFor call blocks until the record at that index appears or its timeout passes.
 */
#include "Simulator/PhoneClient.hpp"
#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

namespace zelcora::simulator {
namespace {

using namespace std::chrono_literals;
using testsupport::PhoneClient;
using testsupport::phoneRequest;

TEST(SimulatorConnection, ListensOnLoopbackAndRecordsTheDeviceInfoHeader) {
    DeviceSimulator device;
    // A zero port would leave the phones below nothing to connect to, so the test stops here.
    ASSERT_NE(device.port(), 0);
    EXPECT_EQ(device.address(), "127.0.0.1");

    PhoneClient withHeader(device.port());
    ASSERT_TRUE(withHeader.connect(R"({"platform":"linux","device_id":"A"})"));
    EXPECT_EQ(withHeader.handshakeStatus(), 101u);
    PhoneClient withoutHeader(device.port());
    // std::nullopt sends no device-info header at all, which is why the second record's deviceInfo
    // is empty below.
    ASSERT_TRUE(withoutHeader.connect(std::nullopt));

    // The connections were made one after the other, so the phone with the header is record 0 and
    // the one without is record 1.
    auto first = device.waitForConnection(0, 2s);
    auto second = device.waitForConnection(1, 2s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->deviceInfo, R"({"platform":"linux","device_id":"A"})");
    // deviceInfoJson is the header parsed as JSON; it is present here because the header text is a
    // valid object.
    ASSERT_TRUE(first->deviceInfoJson);
    EXPECT_EQ(first->deviceInfoJson->at("device_id"), "A");
    EXPECT_EQ(first->target, "/");
    EXPECT_TRUE(first->open);
    EXPECT_FALSE(second->deviceInfo);
}

TEST(SimulatorConnection, RefusesStallsOrResetsTheHandshakeWhenTold) {
    DeviceSimulator device;
    device.setHandshake(HandshakeMode::refuse);
    PhoneClient refused(device.port());
    EXPECT_FALSE(refused.connect());
    EXPECT_EQ(refused.handshakeStatus(), 403u);

    device.setHandshake(HandshakeMode::stall);
    PhoneClient stalled(device.port());
    // The 300ms limit bounds the client's wait on the stalled handshake, and status 0 means no
    // handshake response arrived.
    EXPECT_FALSE(stalled.connect(std::string("{}"), 300ms));
    EXPECT_EQ(stalled.handshakeStatus(), 0u);

    device.setHandshake(HandshakeMode::reset);
    PhoneClient reset(device.port());
    EXPECT_FALSE(reset.connect());
    EXPECT_EQ(reset.handshakeStatus(), 0u);
    // Waiting for record 2 to end ensures all three failed attempts are recorded before
    // connections() is read.
    ASSERT_TRUE(device.waitForEnd(2, 2s));

    auto records = device.connections();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].handshake, HandshakeMode::refuse);
    EXPECT_FALSE(records[0].open);
    EXPECT_EQ(records[1].handshake, HandshakeMode::stall);
    EXPECT_FALSE(records[1].open);
    EXPECT_EQ(records[2].handshake, HandshakeMode::reset);
    EXPECT_FALSE(records[2].open);
    // Nothing was accepted, so the device has no connection to talk on.
    EXPECT_FALSE(device.sendUnsolicited("ping"));

    // The handshake mode holds until it is changed, so switching back to accept shows the listener
    // still works after the refusals.
    device.setHandshake(HandshakeMode::accept);
    PhoneClient accepted(device.port());
    EXPECT_TRUE(accepted.connect());
}

TEST(SimulatorConnection, ClosesNormallyWithCode1000) {
    DeviceSimulator device;
    PhoneClient phone(device.port());
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(device.closeNormally());
    ASSERT_TRUE(phone.waitForEnd());
    EXPECT_EQ(phone.closeCode(), 1000);
    auto record = device.waitForEnd(0, 2s);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->open);
    // No open connection is left, so a second normal close has nothing to close and reports
    // failure.
    EXPECT_FALSE(device.closeNormally());
}

TEST(SimulatorConnection, DropsTheTcpConnectionWithoutACloseFrame) {
    DeviceSimulator device;
    PhoneClient phone(device.port());
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(device.dropConnection());
    ASSERT_TRUE(phone.waitForEnd());
    // A dropped TCP connection carries no close frame, so the phone has no close code to report.
    EXPECT_FALSE(phone.closeCode());
    ASSERT_TRUE(device.waitForEnd(0, 2s));
}

TEST(SimulatorConnection, RecordsTheCloseCodeThePhoneSends) {
    DeviceSimulator device;
    PhoneClient phone(device.port());
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(phone.close());
    auto record = device.waitForEnd(0, 2s);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->closeCode, 1000);
}

TEST(SimulatorConnection, TalksOnTheNewestOpenConnection) {
    DeviceSimulator device;
    PhoneClient older(device.port());
    PhoneClient newer(device.port());
    ASSERT_TRUE(older.connect());
    ASSERT_TRUE(newer.connect());

    ASSERT_TRUE(device.sendUnsolicited("pause"));
    auto pause = newer.next();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->header().at("operation"), "pause");
    // The older connection hears nothing within 50ms, which shows the unsolicited message went
    // only to the newest open connection.
    EXPECT_TRUE(older.quietFor(50ms));

    ASSERT_TRUE(newer.close());
    // Waiting for record 1 to end before sending makes sure the message cannot be aimed at the
    // closing newer connection.
    ASSERT_TRUE(device.waitForEnd(1, 2s));
    ASSERT_TRUE(device.sendUnsolicited("resume"));
    auto resume = older.next();
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->header().at("operation"), "resume");

    // Each connection's frames carry its index.
    ASSERT_TRUE(older.send(phoneRequest("ping", "P1")));
    // Frame index 0 is the first frame the device received on any connection; its connection field
    // is 0 because the older phone was accepted first.
    auto frame = device.waitForFrame(0, 2s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->connection, 0u);
}

TEST(SimulatorConnection, WaitsRunThePumpAndGiveUpAtTheirTimeout) {
    DeviceSimulator device;
    int pumped = 0;
    auto start = std::chrono::steady_clock::now();
    // The callback is the pump that the wait runs while it polls. Counting its calls shows the
    // pump ran, and the elapsed time shows the wait used its whole 30ms before it gave up.
    EXPECT_FALSE(device.waitForFrame(0, 30ms, [&] { ++pumped; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_GT(pumped, 0);
    EXPECT_FALSE(device.waitForConnection(0, 10ms));
    EXPECT_FALSE(device.waitForEnd(0, 10ms));
}

}  // namespace
}  // namespace zelcora::simulator
