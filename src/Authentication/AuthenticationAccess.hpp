#pragma once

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
