// An end of a login session during which an application callback throws:
// the end is carried out whole all the same, and the exception goes on.
// Nothing set while the end was told stays behind to make a restore a
// session apart or the next end deaf.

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
    std::shared_ptr<ZelcoraTerminal> restored;
    std::vector<std::string> told;
};

TEST_F(InterruptedSessionEndTest, AnEndIsWholeWhateverACallbackThrows) {
    struct Case {
        const char* name;
        std::function<void(InterruptedSessionEndTest&)> interrupted;
    };
    const Case cases[] = {
        {"the logout's handler throws", [](auto& t) { t.logout([] { throw Interrupted(); }); }},
        // What the handler restores is a session of its own, which stays:
        // the end it interrupted can be no later logout's to reach.
        {"the logout's handler restores a terminal, then throws",
         [](auto& t) {
             t.logout([&t] {
                 t.restored = t.device->terminal("term-2", "user-sara", false);
                 throw Interrupted();
             });
         }},
        // The device's logout is one frame, handled whole: a callback that
        // throws on the metadata beside it does not keep the session open.
        {"onStatusChange throws on the device's logout",
         [](auto& t) {
             t.device->onStatusChange = [](const DeviceStatus&) { throw Interrupted(); };
             t.deviceLogout("20");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const auto user = device->auth()->user();
        const auto terminal = device->auth()->terminal();
        restored.reset();

        EXPECT_THROW(c.interrupted(*this), Interrupted);
        EXPECT_EQ(told, std::vector<std::string>{"user-sara term-1"});
        EXPECT_FALSE(user->isLoggedIn());
        EXPECT_FALSE(terminal->isConnected());
        drain();
        if (restored) {
            EXPECT_TRUE(restored->isConnected());
            EXPECT_EQ(device->auth()->terminal(), restored);
        } else {
            EXPECT_FALSE(device->auth()->user());
        }

        // Nothing of it is left for the next end: the session standing now
        // (the restored one keeps its user) ends alone.
        device->terminal("term-3", "user-omar", false);
        drain();
        told.clear();
        logout(nullptr);
        EXPECT_EQ(told, std::vector<std::string>{std::string(restored ? "user-sara" : "user-omar") + " term-3"});
        TearDown();
    }
}

}  // namespace
}  // namespace zelcora
