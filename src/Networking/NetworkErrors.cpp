/*
 * Builds the transport and disconnection errors and the sentences that describe them. Each factory
 * fixes a kind and an optional reason. description switches on the kind, and a value outside the
 * listed kinds falls through to the last case's text.
 */
#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/GeneralError.hpp>
#include <zelcora/MessageTransportError.hpp>

#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

MessageTransportError MessageTransportError::failedToBeSent(std::string reason) {
    return MessageTransportError(Kind::failedToBeSent, std::move(reason));
}

MessageTransportError MessageTransportError::failedToBeReceived(std::string reason) {
    return MessageTransportError(Kind::failedToBeReceived, std::move(reason));
}

MessageTransportError MessageTransportError::failedToBeParsed(std::string reason) {
    return MessageTransportError(Kind::failedToBeParsed, std::move(reason));
}

// The reason stays empty because the timeout sentence never uses it.
MessageTransportError MessageTransportError::timedOut() {
    return MessageTransportError(Kind::timedOut, std::string());
}

std::string MessageTransportError::description() const {
    switch (kind_) {
        case Kind::failedToBeSent: return "Failed to send the request. Reason: " + reason_;
        case Kind::failedToBeReceived: return "Failed to receive a response. Reason: " + reason_;
        case Kind::failedToBeParsed: return "Failed to parse the response. Reason: " + reason_;
        case Kind::timedOut: break;
    }
    // Serves timedOut and any kind the switch does not list.
    return "Request timed out. Reason: Processing time exceeded set timeout.";
}

std::string_view detail::unknownFailureText() { return constants::unknownFailureReason; }

// The message is held behind a shared pointer to const, so copies of the reason share one string.
// With no message the pointer stays null and the description reads "Unknown error."
DisconnectionReason DisconnectionReason::error(std::optional<std::string> errorMessage) {
    std::shared_ptr<const std::string> shared;
    if (errorMessage) shared = std::make_shared<const std::string>(std::move(*errorMessage));
    return DisconnectionReason(Kind::error, std::move(shared));
}

// Uses the error code's own message text as the reason.
DisconnectionReason DisconnectionReason::error(const std::error_code& code) {
    return error(code.message());
}

std::string DisconnectionReason::description() const {
    switch (kind_) {
        case Kind::error: return errorMessage_ ? "Error: " + *errorMessage_ + "." : "Unknown error.";
        // The sentence is derived from the case name through camelCaseToPlain, period included.
        case Kind::peerClosed: return camelCaseToPlain("peerClosed.");
        case Kind::peerDisconnected: return camelCaseToPlain("peerDisconnected.");
        case Kind::manual: break;
    }
    // Serves manual and any kind outside the switch.
    return camelCaseToPlain("manual.");
}

}  // namespace zelcora
