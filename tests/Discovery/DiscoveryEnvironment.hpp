#pragma once

// What every discovery test needs of the ctest fixture (avahi-env.sh): the
// private bus its avahi-daemon runs on, or the reason there is none (a skip,
// or a failure when run as root), and a way to publish services on it.

#include "Support/Privileged.hpp"
#include "Utilities/Constants.hpp"

#include "simulator/ServicePublisher.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace zelcora::testsupport {

// Generous: Avahi probes a new name for about a second before it announces it.
inline constexpr std::chrono::seconds patience{15};

// A service name no other test of any run uses.
inline std::string uniqueName(const std::string& label) {
    static int counter = 0;
    return "zelcora-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class DiscoveryTest : public ::testing::Test {
public:
    void SetUp() override {
        const char* directory = std::getenv("ZELCORA_AVAHI_ENV");
        if (!directory) GTEST_SKIP() << "Discovery tests run through ctest, whose fixture starts the daemons.";
        environment = directory;
        if (std::ifstream unavailable(environment + "/unavailable"); unavailable) {
            std::stringstream reason;
            reason << unavailable.rdbuf();
            return privilegedTestUnavailable(reason.str());
        }
        std::string address;
        if (std::ifstream ready(environment + "/ready"); !std::getline(ready, address))
            return privilegedTestUnavailable("no discovery environment in " + environment);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }

    // Publishes a device service under `name` and waits until the daemon
    // has established it.
    static std::unique_ptr<simulator::ServicePublisher> publish(const std::string& name, std::uint16_t port) {
        return settled(std::make_unique<simulator::ServicePublisher>(name, std::string(constants::serviceType), port));
    }

    // The same on a host of its own at `address`, which the publisher can
    // move to another address.
    static std::unique_ptr<simulator::ServicePublisher> publishOnOwnHost(const std::string& name, std::uint16_t port,
                                                                         const std::string& address) {
        return settled(std::make_unique<simulator::ServicePublisher>(name, std::string(constants::serviceType), port,
                                                                     name + ".local", address));
    }

    static std::unique_ptr<simulator::ServicePublisher> settled(std::unique_ptr<simulator::ServicePublisher> publisher) {
        EXPECT_EQ(publisher->waitUntilSettled(patience), simulator::ServicePublisher::State::published)
            << publisher->failureReason();
        return publisher;
    }

    std::string environment;
};

}  // namespace zelcora::testsupport
