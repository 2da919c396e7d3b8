#pragma once

namespace zelcora {

// The flow that a request of the authentication channel belongs to: it
// chooses the event that records the request's failure, and the session's
// last one (ZelcoraAuthentication::authAction) decides whether a logout marks
// the terminal not connected (not after a JWT login).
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
