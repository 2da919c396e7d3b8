#pragma once

#include <zelcora/LogoutReason.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zelcora {

// One login session: who is logged in, on which terminal, how it was opened
// and how far its end has come. Every end (the application's logout, a
// forced logout, the device's logout, a busy reply) takes the session it is
// about. What joins it before its end is decided ends with it; what the
// application makes once that end has begun is a session of its own.
struct ZelcoraAuthentication::Session {
    std::shared_ptr<ZelcoraUser> user;
    std::shared_ptr<ZelcoraTerminal> terminal;
    // Opened by a JWT login, or restored as one: the device keeps such a
    // session's terminal connected when the user's session ends, so its end
    // leaves the terminal's flag alone.
    bool isJWT = false;

    // Its end has begun: the frame from the device that decided it (a
    // logout's reply, the device's own logout, a busy reply) is being
    // handled. The end forgets the login data kept until it was asked for.
    struct Ending {
        std::uint64_t frame;
        std::uint64_t loginDataUpTo;
    };
    std::optional<Ending> ending;
    // Why it ended, once it has; a session ends once.
    std::optional<LogoutReason> endedBy;
};

}  // namespace zelcora
