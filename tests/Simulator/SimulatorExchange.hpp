#pragma once

// A device simulator with a bare phone connected to it, for tests that play
// request and reply.

#include "Simulator/PhoneClient.hpp"
#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelcora::testsupport {

// What the terminal's requests carry: the sample book's user with its
// terminal T1001.
inline const boost::json::object terminalSession{{"userToken", "user-token-sara"},
                                                 {"terminalToken", "terminal-token-T1001"}};

// The payload of a look-up by job id.
inline boost::json::object lookUp(const std::string& jobId) {
    return {{"jobID", jobId}, {"enableReceiptUi", false}, {"finishTimeOut", 30}};
}

// The payload of a list query; an absent date is left out.
inline boost::json::object listing(std::int64_t page, std::int64_t pageSize, std::optional<std::int64_t> start,
                                   std::optional<std::int64_t> end) {
    boost::json::object payload{{"pageSize", pageSize}, {"page", page}};
    if (start) {
        payload["startDate"] = *start;
    }
    if (end) {
        payload["endDate"] = *end;
    }
    return payload;
}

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

    simulator::DeviceSimulator device;
    PhoneClient phone{device.port()};
    int sent = 0;
};

}  // namespace zelcora::testsupport
