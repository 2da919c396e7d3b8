#pragma once

// A device simulator with a bare phone connected to it, for tests that play
// request and reply.

#include "Simulator/PhoneClient.hpp"
#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelcora::simulator::testing {

class SimulatorExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(phone.connect());
    }

    // The device's reply to one request under a fresh id; a reply that does
    // not answer that id and operation fails the test.
    std::optional<Message> exchange(const std::string& operation, std::optional<boost::json::object> payload,
                                    std::optional<boost::json::object> authInfo) {
        auto id = "REQ-" + std::to_string(++sent);
        EXPECT_TRUE(phone.send(phoneRequest(operation, id, std::move(payload), std::move(authInfo))));
        auto reply = phone.next();
        if (!reply) {
            ADD_FAILURE() << "no reply to " << operation;
            return std::nullopt;
        }
        EXPECT_EQ(reply->header().at("id"), boost::json::value(id));
        EXPECT_EQ(reply->header().at("operation"), boost::json::value(operation));
        return reply;
    }

    DeviceSimulator device;
    PhoneClient phone{device.port()};
    int sent = 0;
};

}  // namespace zelcora::simulator::testing
