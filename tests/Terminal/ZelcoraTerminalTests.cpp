// The terminal object as the accounts subsystem makes it: its tokens, its
// connected flag and the event that clears it, and its payload record.

#include <zelcora/ZelcoraTerminal.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using testsupport::CapturedConsole;
using testsupport::drain;
using NetworkEvent = ZelcoraNetwork::NetworkEvent;

void publishTerminalDisconnected(ZelcoraNetwork& net) {
    net.publishNetworkEvent(NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt, std::nullopt);
}

TEST(ZelcoraTerminal, EachTerminalHearsItsDisconnectionUnderItsOwnSubscription) {
    drain();
    auto net = ZelcoraNetwork::create("10.0.0.5", 8080);
    auto first = ZelcoraTerminal::create("t-1", "u-1", net);
    auto second = ZelcoraTerminal::create("t-2", "u-1", net);
    EXPECT_TRUE(first->isConnected());
    EXPECT_EQ(first->token(), "t-1");
    EXPECT_EQ(first->userToken(), "u-1");

    // Subscriptions take effect on the main queue: an event before that is missed.
    publishTerminalDisconnected(*net);
    EXPECT_TRUE(first->isConnected());
    drain();

    // Destroying one terminal leaves the other's subscription in place.
    {
        CapturedConsole console;
        first.reset();
        EXPECT_TRUE(console.contains("Terminal deinit"));
    }
    drain();
    publishTerminalDisconnected(*net);
    EXPECT_FALSE(second->isConnected());
}

TEST(ZelcoraTerminal, ATerminalWithoutAConnectionNeverHearsOfOne) {
    auto terminal = ZelcoraTerminal::create("t-1", "u-1", nullptr);
    EXPECT_TRUE(terminal->isConnected());
    CapturedConsole console;
    terminal.reset();
    EXPECT_TRUE(console.contains("Terminal deinit"));
}

TEST(GeneralPayload, EncodesBothKeysAndRequiresBoth) {
    EXPECT_EQ(coding::encoded(GeneralPayload{false, 0}).value(), R"({"enableUiDismiss":false,"finishTimeOut":0})");
    EXPECT_FALSE(coding::decoded<GeneralPayload>(R"({"enableUiDismiss":true})"));
    EXPECT_TRUE(coding::decoded<GeneralPayload>(R"({"enableUiDismiss":true,"finishTimeOut":-1})"));
}

}  // namespace
}  // namespace zelcora
