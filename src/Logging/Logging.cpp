#include "Logging/Logging.hpp"

#include "Logging/PropertyBuilders.hpp"
#include "Utilities/Constants.hpp"

namespace zelcora {

namespace {

std::string_view authFailureEvent(AuthAction action) {
    switch (action) {
    case AuthAction::login:
    case AuthAction::jwtLogin: return constants::userLoginFailed;
    case AuthAction::logout: return constants::userLogoutFailed;
    case AuthAction::verify: return constants::authVerificationFailed;
    case AuthAction::connectToTerminal: return constants::deviceTerminalConnectionFailed;
    case AuthAction::disconnectFromTerminal: return constants::terminalDisconnectionFailed;
    case AuthAction::disconnectFromCurrentTerminal: return constants::userCurrentTerminalDisconnectionFailed;
    case AuthAction::getUserInfo: return constants::userInfoRequestFailed;
    case AuthAction::getTerminalList: return constants::userTerminalListRequestFailed;
    case AuthAction::sendOTP: return constants::authOTPRequestFailed;
    }
    return {};
}

}  // namespace

Logger& Logging::logger() { return Logger::shared(); }

Properties Logging::loggerDict(std::string_view file, std::string_view function, std::int64_t line) {
    return zelcora::loggerDict(logger().info(), file, function, line);
}

void Logging::logAuthFailure(std::optional<std::string_view> failureReason, AuthAction action, std::string_view file,
                             std::string_view function, std::int64_t line) {
    Properties properties = logger().info();
    properties.insert_or_assign("Failure Reason", failureReason.value_or(constants::unknownFailureReason));
    logger().log(authFailureEvent(action), zelcora::loggerDict(std::move(properties), file, function, line));
}

void Logging::logAuthFailure(const GeneralAuthenticationError& error, AuthAction action, std::string_view file,
                             std::string_view function, std::int64_t line) {
    logAuthFailure(error.description(), action, file, function, line);
}

}  // namespace zelcora
