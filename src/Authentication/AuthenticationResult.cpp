#include "Authentication/AuthenticationResult.hpp"

namespace zelcora {

namespace {

AuthResult<bool> logoutOutcome(const ZelcoraNetwork::ReplyResult& result) {
    if (!result) return Failure{GeneralAuthenticationError::transport(result.error())};
    auto decoded = decodedAuthResult<AuthenticationResponse>(*result);
    if (!decoded) return Failure{std::move(decoded.error())};
    if (decoded->status == RequestStatus::success) return true;
    std::optional<AuthenticationError> error;
    if (decoded->error) error = decoded->error->transformed();
    return Failure{GeneralAuthenticationError::auth(std::move(error))};
}

const char* presence(bool present) { return present ? "present" : "absent"; }

}  // namespace

AuthResult<bool> handledForLogout(const ZelcoraNetwork::ReplyResult& result, const AuthHandler<bool>& handler) {
    AuthResult<bool> outcome = logoutOutcome(result);
    if (handler) handler(outcome);
    return outcome;
}

std::string describeForConsole(const AnyAuthResult<AuthenticationResponse>& result) {
    std::string text = "status: ";
    text += rawValue(result.status);
    if (result.response) {
        const AuthenticationResponse& r = *result.response;
        text += ", userToken: ";
        text += presence(r.userToken.has_value());
        text += ", userInfo: ";
        text += presence(r.userInfo.has_value());
        text += ", terminalToken: ";
        text += presence(r.terminalToken.has_value());
    } else {
        text += ", response: absent";
    }
    if (result.error) {
        text += ", error: ";
        text += rawValue(result.error->type);
        if (result.error->message) text += " (" + *result.error->message + ")";
    }
    return text;
}

}  // namespace zelcora
