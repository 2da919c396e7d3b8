#pragma once

namespace zelcora {

// The flow that a request of the authentication channel belongs to: it
// chooses the event that records the request's failure, and the last one
// asked (ZelcoraAuthentication::authAction) is how a login's reply is read.
// Whether a logout marks the terminal not connected follows how the ended
// session was opened (not a JWT session's).
enum class AuthAction {
    login,
    jwtLogin,
    logout,
    verify,
    connectToTerminal,
    disconnectFromTerminal,
    disconnectFromCurrentTerminal,
    getUserInfo,
    getTerminalList,
    sendOTP,
};

}  // namespace zelcora
