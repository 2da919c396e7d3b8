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
    // session on the device and keeps its flag. While a logout ends its
    // session, that session is the one marked, under the action it had.
    static void markEnded(const ZelcoraAuthentication& auth) {
        if (const auto& ended = auth.ending_) return mark(ended->action, ended->user.get(), ended->terminal.get());
        mark(auth.authAction_, auth.user_.get(), auth.terminal_.get());
    }
    // Forgets the session's terminal; the terminal itself is not changed.
    static void dropTerminal(ZelcoraAuthentication& auth) { auth.terminal_.reset(); }
    // Forgets the session's terminal, user and login data, as every logout
    // ends; the objects themselves are not changed. While a logout ends its
    // session, what a new session holds meanwhile is kept.
    static void dropSession(ZelcoraAuthentication& auth) {
        const auto& ended = auth.ending_;
        if (!ended || auth.terminal_ == ended->terminal) auth.terminal_.reset();
        if (!ended || auth.user_ == ended->user) auth.user_.reset();
        if (!ended || auth.authDataSerial_ == ended->authDataSerial) auth.authData_.reset();
    }

private:
    static void mark(AuthAction action, ZelcoraUser* user, ZelcoraTerminal* terminal) {
        if (action != AuthAction::jwtLogin && terminal) internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
        if (user) internal::Access<ZelcoraUser>::markLoggedOut(*user);
    }
};

}  // namespace zelcora
