/*
 * Builds the console line for an authentication reply: its raw status, whether each response field
 * is present, and the error's raw type with its message, if any, in brackets.
 */
#include "Authentication/AuthenticationResult.hpp"

namespace zelcora {

namespace {

const char* presence(bool present) { return present ? "present" : "absent"; }

}  // namespace

std::string describeForConsole(const AnyAuthResult<AuthenticationResponse>& result) {
    std::string text = "status: ";
    text += rawValue(result.status());
    // Only the presence of each field is written, so no token value reaches the console.
    if (result.response()) {
        const AuthenticationResponse& r = *result.response();
        text += ", userToken: ";
        text += presence(r.userToken.has_value());
        text += ", userInfo: ";
        text += presence(r.userInfo.has_value());
        text += ", terminalToken: ";
        text += presence(r.terminalToken.has_value());
    } else {
        text += ", response: absent";
    }
    if (result.error()) {
        text += ", error: ";
        text += rawValue(result.error()->type);
        if (result.error()->message) text += " (" + *result.error()->message + ")";
    }
    return text;
}

}  // namespace zelcora
