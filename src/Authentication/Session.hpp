#pragma once

#include <zelcora/LogoutReason.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelcora {

// One login session: who is logged in, on which terminal, how it was opened
// and how far its end has come. Every end (the application's logout, a
// forced logout, the device's logout, a busy reply) takes the session it is
// about. What joins it before its end is decided ends with it; what the
// application makes once that end has begun is a session of its own. Each
// request belongs to the session current when it was sent, and the end of a
// session fails that session's requests.
struct ZelcoraAuthentication::Session {
    // What its requests carry to tell them from other sessions' (RequestTable).
    const std::uint64_t id = newId();
    std::shared_ptr<ZelcoraUser> user;
    std::shared_ptr<ZelcoraTerminal> terminal;
    // Opened by a JWT login, or restored as one: the device keeps such a
    // session's terminal connected when the user's session ends, so its end
    // leaves the terminal's flag alone.
    bool isJWT = false;

    // Its end has begun: the frame from the device that decided it (a
    // logout's success reply, the device's own logout, a busy reply) is being
    // handled. The end forgets the login data kept until it was asked for,
    // and ends the terminal the session had when it was decided, whatever
    // the application clears meanwhile.
    struct Ending {
        std::uint64_t frame;
        std::uint64_t loginDataUpTo;
        std::shared_ptr<ZelcoraTerminal> terminal;
    };
    std::optional<Ending> ending;
    // Why it ended, once it has; a session ends once.
    std::optional<LogoutReason> endedBy;

private:
    static std::uint64_t newId() {
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }
};

// A logout sent and not answered yet: the session it was sent for, and the
// login data kept until then (a value of authDataSerial_).
struct ZelcoraAuthentication::Logout {
    std::string id;
    std::shared_ptr<Session> session;
    std::uint64_t loginDataUpTo = 0;
};

}  // namespace zelcora
