#pragma once

#include "Terminal/TerminalAccess.hpp"
#include "User/UserAccess.hpp"

#include <zelcora/ZelcoraAuthentication.hpp>

#include <memory>

namespace zelcora {

class LoggedSession;

// What only the SDK reads or writes of a login session.
template <>
struct internal::Access<ZelcoraAuthentication> {
    // The connection the session's requests go over; null once it is gone.
    static std::shared_ptr<ZelcoraNetwork> net(const ZelcoraAuthentication& auth) { return auth.net_.lock(); }
    // What the analytics logger describes of the session (token presence
    // only); lives as long as the session, for Logger::setLoggingObjects.
    static std::shared_ptr<const LoggedSession> loggedSession(const ZelcoraAuthentication& auth) {
        return auth.loggedSession_;
    }
    // Marks the session's user logged out and its terminal not connected, as
    // every end of a session does; a JWT login's terminal outlives the user's
    // session on the device and keeps its flag.
    static void markEnded(const ZelcoraAuthentication& auth) {
        if (auth.authAction_ != AuthAction::jwtLogin && auth.terminal_) {
            internal::Access<ZelcoraTerminal>::markDisconnected(*auth.terminal_);
        }
        if (auth.user_) internal::Access<ZelcoraUser>::markLoggedOut(*auth.user_);
    }
    // Forgets the session's terminal; the terminal itself is not changed.
    static void dropTerminal(ZelcoraAuthentication& auth) { auth.terminal_.reset(); }
    // Forgets the session's terminal, user and login data, as every logout
    // ends; the objects themselves are not changed.
    static void dropSession(ZelcoraAuthentication& auth) {
        auth.terminal_.reset();
        auth.user_.reset();
        auth.authData_.reset();
    }
};

}  // namespace zelcora
