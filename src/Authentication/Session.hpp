#pragma once

#include "Authentication/SessionIdentity.hpp"

#include <zelcora/LogoutReason.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora {

// One login session: who is logged in, on which terminal, how it was opened
// and how far its end has come. Every end (the application's logout, a
// forced logout, the device's logout, a busy reply) takes the session it is
// about. What joins it before its end is decided ends with it; what the
// application makes once that end has begun is a session of its own. Each
// request belongs to the session of the user or terminal that sends it while
// that session lasts, otherwise to the session current when it was sent, and
// the end of a session fails that session's requests.
struct ZelcoraAuthentication::Session {
    // Shared with the users and terminals that join it.
    const std::shared_ptr<SessionIdentity> identity = std::make_shared<SessionIdentity>();
    std::shared_ptr<ZelcoraUser> user;
    std::shared_ptr<ZelcoraTerminal> terminal;
    // Opened by a JWT login, or restored as one: the device keeps such a
    // session's terminal connected when the user's session ends, so its end
    // leaves the terminal's flag alone.
    bool isJWT = false;

    // A session that a login replaced without a logout: the device still
    // answers its requests, and it ends with the session that replaced it.
    // Its objects are held weakly, as the session that replaced it no longer
    // owns them.
    struct Replaced {
        std::shared_ptr<SessionIdentity> identity;
        std::weak_ptr<ZelcoraUser> user;
        std::weak_ptr<ZelcoraTerminal> terminal;
        bool isJWT = false;
    };
    // What this session carries: the one its login replaced, and what that
    // one carried.
    std::vector<Replaced> replaced;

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

    std::uint64_t id() const { return identity->id; }
    // Why it ended, once it has.
    const std::optional<LogoutReason>& endedBy() const { return identity->endedBy; }
};

// A logout sent and not answered yet: the session it was sent for, and the
// login data kept until then (a value of authDataSerial_).
struct ZelcoraAuthentication::Logout {
    std::string id;
    std::shared_ptr<Session> session;
    std::uint64_t loginDataUpTo = 0;
};

// A terminal as the object showed it when a frame from the device came:
// held weakly (a terminal that no one holds any more is only named), with
// its token.
struct ZelcoraAuthentication::Shown {
    std::uint64_t frame = 0;
    std::weak_ptr<ZelcoraTerminal> terminal;
    std::optional<std::string> token;
};

}  // namespace zelcora
