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
    using Session = ZelcoraAuthentication::Session;

    // The session as the object holds it now.
    static Session currentSession(const ZelcoraAuthentication& auth) {
        return Session{auth.sessionKind_, auth.user_, auth.terminal_, auth.authDataSerial_};
    }
    // The session that a logout's clean-up ends and names: the one the
    // application's logout was sent for while that logout ends it; else the
    // one that the frame in hand found; else the current one. None when that
    // one has ended already: a session ends once.
    static std::optional<Session> endingSession(const ZelcoraAuthentication& auth);
    // Notes the session as the frame `frame` finds it, before the application
    // hears of the frame's metadata and may start another.
    static void noteFrameSession(ZelcoraAuthentication& auth, std::uint64_t frame) {
        auth.frameSession_ = ZelcoraAuthentication::FrameSession{frame, currentSession(auth)};
    }
    // Lets go of the session that the frame `frame` found, once it is handled.
    static void forgetFrameSession(ZelcoraAuthentication& auth, std::uint64_t frame) {
        if (auth.frameSession_ && auth.frameSession_->frame == frame) auth.frameSession_.reset();
    }
    // What the analytics say of `session`: token presence only.
    static std::unique_ptr<const LoggedSession> describe(const Session& session);

    // Marks the session's user logged out and its terminal not connected, as
    // every end of a session does; a JWT session's terminal outlives the
    // user's session on the device and keeps its flag.
    static void markEnded(const Session& session) {
        if (session.kind != AuthAction::jwtLogin && session.terminal) {
            internal::Access<ZelcoraTerminal>::markDisconnected(*session.terminal);
        }
        if (session.user) internal::Access<ZelcoraUser>::markLoggedOut(*session.user);
    }
    // Whether an end of the session has been run already: a session ends
    // once, at whichever end comes first.
    static bool hasEnded(const Session& session) {
        return session.user && internal::Access<ZelcoraUser>::hasSessionEnded(*session.user);
    }
    // Forgets the session's terminal; the terminal itself is not changed.
    static void dropTerminal(ZelcoraAuthentication& auth) { auth.terminal_.reset(); }
    // Forgets what the object still holds of `session` (terminal, user, login
    // data), as every logout ends; the objects themselves are not changed.
    // What a new session holds meanwhile is kept.
    static void dropSession(ZelcoraAuthentication& auth, const Session& session) {
        if (auth.terminal_ == session.terminal) auth.terminal_.reset();
        if (auth.user_ == session.user) auth.user_.reset();
        if (auth.authDataSerial_ == session.authDataSerial) auth.authData_.reset();
    }
};

}  // namespace zelcora
