// An end of a login session that an application callback interrupts by
// throwing: the session is left as it was, open, and the next end ends it
// whole. Nothing set while the end was told stays behind to make a restore
// a session apart or the next end deaf.

#include "Connectivity/DeviceAccess.hpp"
#include "Networking/ScriptedTransport.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/ZelcoraDevice.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using testsupport::drain;

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("the application threw") {}
};

class InterruptedSessionEndTest : public ::testing::Test {
public:
    // A device of its own, connected, with Sara's session restored on term-1.
    void open() {
        device = internal::Access<ZelcoraDevice>::create("10.0.0.5", 8080, std::nullopt, clients.factory(), clock);
        told.clear();
        device->connect(1.0, [](bool) {});
        clients.emit(WebSocketEvent::Kind::connected);
        device->onLogout = [this](const auto& user, const auto& terminal, LogoutReason) {
            told.push_back(user.value_or("none") + " " + terminal.value_or("none"));
        };
        device->terminal("term-1", "user-sara", false);
        drain();
    }
    void TearDown() override {
        device.reset();
        drain();
    }

    // The device's own logout, with new metadata when `battery` is given.
    void deviceLogout(std::optional<std::string> battery = std::nullopt) {
        boost::json::object header{{"id", "L"}, {"type", "request"}, {"operation", "logout"}};
        if (battery) {
            auto metadata = testsupport::deviceMetadata();
            metadata["battery_level"] = *battery;
            header["metadata"] = metadata;
        }
        clients.frame(boost::json::object{{"header", header}});
    }
    // A logout whose handler does `then`, answered by the device.
    void logout(std::function<void()> then) {
        device->logout(false, 30, 5.0, [then](AuthResult<bool>) {
            if (then) then();
        });
        clients.frame(testsupport::replyFrame(clients.writtenId(clients.last().written.size() - 1), "forget"));
    }

    testsupport::ScopedRecordingTelemetry telemetry;
    testsupport::ManualClock clock;
    testsupport::ScriptedClients clients;
    std::shared_ptr<ZelcoraDevice> device;
    std::vector<std::string> told;
};

TEST_F(InterruptedSessionEndTest, AnEndThatACallbackInterruptsLeavesTheSessionOpenForTheNext) {
    struct Case {
        const char* name;
        std::function<void(InterruptedSessionEndTest&)> interrupted;
        std::function<void(InterruptedSessionEndTest&)> next;
    };
    const Case cases[] = {
        {"the logout's handler throws",
         [](auto& t) { t.logout([] { throw Interrupted(); }); },
         [](auto& t) { t.logout(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const auto user = device->auth()->user();

        EXPECT_THROW(c.interrupted(*this), Interrupted);
        EXPECT_TRUE(told.empty());
        EXPECT_TRUE(user->isLoggedIn());
        // Still the session whose end was interrupted: a restore joins it.
        const auto joined = device->terminal("term-2", "user-sara", false);
        EXPECT_EQ(device->auth()->user(), user);
        drain();

        c.next(*this);
        EXPECT_EQ(told, std::vector<std::string>{"user-sara term-2"});
        EXPECT_FALSE(user->isLoggedIn());
        EXPECT_FALSE(joined->isConnected());
        EXPECT_FALSE(device->auth()->user());
    }
}

// The device's logout is one frame, handled whole: a callback that throws on
// the metadata beside it does not keep the session open.
TEST_F(InterruptedSessionEndTest, TheDevicesLogoutEndsTheSessionWhenOnStatusChangeThrowsOnItsMetadata) {
    open();
    const auto user = device->auth()->user();
    device->onStatusChange = [](const DeviceStatus&) { throw Interrupted(); };
    EXPECT_THROW(deviceLogout("20"), Interrupted);
    EXPECT_EQ(told, std::vector<std::string>{"user-sara term-1"});
    EXPECT_FALSE(user->isLoggedIn());
    EXPECT_FALSE(device->auth()->user());
}

}  // namespace
}  // namespace zelcora
