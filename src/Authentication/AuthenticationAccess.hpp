#pragma once

#include "Authentication/Session.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "User/UserAccess.hpp"

#include <zelcora/ZelcoraAuthentication.hpp>

#include <cstdint>
#include <memory>

namespace zelcora {

class LoggedSession;

// What only the SDK reads or writes of a login session.
template <>
struct internal::Access<ZelcoraAuthentication> {
    using Session = ZelcoraAuthentication::Session;
    using Logout = ZelcoraAuthentication::Logout;
    using Shown = ZelcoraAuthentication::Shown;

    // The connection the session's requests go over; null once it is gone.
    static std::shared_ptr<ZelcoraNetwork> net(const ZelcoraAuthentication& auth) { return auth.net_.lock(); }
    // What the analytics logger describes of the session (token presence
    // only); lives as long as the session, for Logger::setLoggingObjects.
    static std::shared_ptr<const LoggedSession> loggedSession(const ZelcoraAuthentication& auth) {
        return auth.loggedSession_;
    }

    // The current session; never one that has ended.
    static const std::shared_ptr<Session>& currentSession(const ZelcoraAuthentication& auth) { return auth.session_; }

    // Whether the end of `session` has begun and not yet run: the frame from
    // the device that decided it is being handled.
    static bool isEnding(const ZelcoraAuthentication& auth, const Session& session);
    // Begins the end of `session` as the frame in hand decides it (the reply
    // of a logout): whatever the application makes while that frame is
    // handled is a session of its own, and the end ends the terminal the
    // session has now. The end will forget the login data kept up to
    // `loginDataUpTo` (a value of authDataSerial_).
    static void beginEnd(ZelcoraAuthentication& auth, const std::shared_ptr<Session>& session,
                         std::uint64_t loginDataUpTo);
    // Begins the end that the frame in hand decides: the session a logout was
    // sent for, when the frame is that logout's success reply; the current
    // session, when it is the device's logout or a busy reply. Called before
    // the application hears anything of that frame.
    static void noteFrameEnd(ZelcoraAuthentication& auth);
    // Gives `session`, whose end the frame in hand has begun, back the
    // terminal it had then: the end names and ends that one.
    static void holdToDecision(const ZelcoraAuthentication& auth, Session& session);
    // The session that an end reaching the device now is about: the one
    // whose end the frame in hand began, with the terminal it had then, else
    // the current one. None when that one has ended already: a session ends
    // once. The frame's note is taken: one end per frame.
    static std::shared_ptr<Session> takeSessionToEnd(ZelcoraAuthentication& auth);
    // Ends `session` for `reason`, and the sessions it carries: marks their
    // users logged out and, but for JWT sessions, their terminals not
    // connected; the object forgets it, and the login data kept before its
    // end was asked for. A session the application made meanwhile stays.
    // False, having done nothing, when it had ended already.
    static bool end(ZelcoraAuthentication& auth, Session& session, LogoutReason reason);

    // Marks the session's user logged out and its terminal not connected, as
    // every end of a session does, and those of the sessions it carries; a
    // JWT session's terminal outlives the user's session on the device and
    // keeps its flag.
    static void markEnded(const Session& session) {
        markEnded(session.user.get(), session.terminal.get(), session.isJWT);
        for (const Session::Replaced& replaced : session.replaced) {
            markEnded(replaced.user.lock().get(), replaced.terminal.lock().get(), replaced.isJWT);
        }
    }
    static void markEnded(ZelcoraUser* user, ZelcoraTerminal* terminal, bool isJWT) {
        if (!isJWT && terminal) internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
        if (user) internal::Access<ZelcoraUser>::markLoggedOut(*user);
    }
    // What the analytics say of `session`: token presence only.
    static std::unique_ptr<const LoggedSession> describe(std::shared_ptr<const Session> session);

    // Forgets the current session's terminal; the terminal itself is not changed.
    static void dropTerminal(ZelcoraAuthentication& auth) {
        auth.session_->terminal.reset();
        showCurrent(auth);
    }

    // A terminal that an end of a terminal is about, and its token.
    struct EndedTerminal {
        std::shared_ptr<ZelcoraTerminal> terminal;
        std::optional<std::string> token;
    };
    // The terminal that the end of a terminal being told is about: the one
    // shown when the frame that decided it came (the device's status, its
    // success reply to a disconnection), or, for one asked of a terminal no
    // longer connected, the one shown now. What a callback or handler has
    // restored since is not it.
    static EndedTerminal terminalToEnd(const ZelcoraAuthentication& auth);
    // Ends `ended`: marks it not connected, and the session forgets it if it
    // still shows it.
    static void endTerminal(ZelcoraAuthentication& auth, const EndedTerminal& ended);

    // Makes `session` the current one: the requests sent from now on are its.
    static void makeCurrent(ZelcoraAuthentication& auth, std::shared_ptr<Session> session);

    // Hands the current session's user and terminal to the accessors; after
    // every change to them.
    static void showCurrent(ZelcoraAuthentication& auth) {
        if (auth.terminal_ != auth.session_->terminal) noteShownTerminal(auth);
        auth.user_ = auth.session_->user;
        auth.terminal_ = auth.session_->terminal;
    }
    // Before the shown terminal changes: the first change while a frame from
    // the device is handled notes the one that frame found.
    static void noteShownTerminal(ZelcoraAuthentication& auth);
};

}  // namespace zelcora
