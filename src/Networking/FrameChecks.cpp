/*
 * Turns one incoming frame into decisions for the connection, with no effect beyond debugPrint
 * console lines. readFrame decodes the bytes and rejects a frame that has no header. routeFrame
 * sorts the header by its operation, id and type. For a reply or progress event, checkReply reads
 * the authorization status, the app requirement and the payload. planFrame puts these together
 * with endsSession and pausedReason into one FramePlan. planFrame dereferences the header without
 * a check, so it needs a message that readFrame returned, and it moves the payload and the id out
 * of that message.
 */
#include "Networking/FrameChecks.hpp"

#include "Networking/FrameReading.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <algorithm>
#include <array>

namespace zelcora {

namespace {

constexpr std::string_view missingOperationText = "Response header is missing an operation type.";
constexpr std::string_view emptyPayloadText = "Message payload is empty.";
constexpr std::string_view missingHeaderText = "Response message is missing a header.";
// The device refused the request's tokens. It names no event of its own, but
// the request still needs its one answer.
constexpr std::string_view unauthorizedText = "The device did not authorize the request.";

// The operations the device sends on its own; they never reach a waiting handler.
constexpr std::array<OperationType, 4> receivedOperations{OperationType::ping, OperationType::pause,
                                                          OperationType::resume, OperationType::logout};

// A linear search over the four device-sent operations; any other operation is routed by its id.
bool isUnsolicited(OperationType operation) {
    return std::find(receivedOperations.begin(), receivedOperations.end(), operation) != receivedOperations.end();
}

// The authorization status that a reply's checks read; a pong's is not read.
std::optional<AuthorizationStatus> checkedStatus(const MessageHeader& header) {
    // A missing authInfo also gives no status, so a reply without one passes the status check in
    // checkReply.
    if (header.operation == OperationType::pong || !header.authInfo) return std::nullopt;
    return header.authInfo->status;
}

// The verdict has no event, no logout reason and an empty note; callers set those on the returned
// value.
ReplyVerdict failed(std::string reason) {
    return ReplyVerdict{std::nullopt, std::nullopt, Failure{MessageTransportError::failedToBeReceived(std::move(reason))}, {}};
}

}  // namespace

Result<NetworkMessage<std::string>, coding::DecodingError> readFrame(std::string_view bytes) {
    // One result, returned where it was decoded: the message is not moved.
    auto decoded = decodeFrame(bytes);
    if (!decoded) {
        debugPrint(std::string(undecodableText) + decoded.error().description() + ".");
    } else if (!decoded->header) {
        // A message that decodes but has no header becomes a decoding failure, so every success
        // that is returned has a header.
        decoded = Failure{coding::DecodingError{std::string(missingHeaderText)}};
        debugPrint(std::string(missingHeaderText));
    }
    return decoded;
}

std::optional<std::string> pausedReason(const Metadata& metadata) {
    // An absent appStatus compares unequal to paused, so it gives no reason, as any other status
    // does.
    if (metadata.appStatus != InternalAppStatus::paused) return std::nullopt;
    return std::string(constants::terminalPause);
}

FrameRoute routeFrame(const MessageHeader& header) {
    FrameRoute route;
    if (!header.operation) {
        debugPrint(std::string(missingOperationText));
        // The default route has kind drop, so a frame without an operation is dropped.
        return route;
    }
    const OperationType operation = *header.operation;
    if (isUnsolicited(operation)) {
        route.kind = FrameRoute::Kind::unsolicited;
        // The event is the NetworkEvent whose raw value equals the operation's raw value.
        route.event = *fromRawValue<NetworkEvent>(rawValue(operation));
        if (route.event == NetworkEvent::logout) {
            route.logoutReason = LogoutReason::terminalRequested;
            route.failInFlightReason = inserting(constants::logoutReason, route.logoutReason->description());
            // Only logout ends the session; ping and resume leave failInFlightReason empty, so no
            // requests fail.
            route.endsSession = true;
        } else if (route.event == NetworkEvent::pause) {
            route.failInFlightReason = std::string(constants::terminalPause);
        }
        return route;
    }
    // This check comes after the unsolicited one, so the device's own messages need no id.
    if (!header.id) {
        debugPrint("Response header is missing an ID.");
        return route;
    }
    // route.id is a view into the header's string and stays valid only while that header is
    // unchanged.
    route.id = *header.id;
    if (!header.type) {
        debugPrint(std::string(missingTypeText));
        route.kind = FrameRoute::Kind::untyped;
    } else {
        // Only the request type marks a final reply; any other type is treated as a progress
        // event.
        route.kind = *header.type == MessageType::request ? FrameRoute::Kind::reply : FrameRoute::Kind::progressEvent;
    }
    return route;
}

bool endsSession(const MessageHeader& header) {
    if (!header.operation) return false;
    if (*header.operation == OperationType::logout) return true;
    // This mirrors routeFrame and checkReply without running them, so the answer is known before
    // anything is published.
    if (isUnsolicited(*header.operation)) return false;
    // Routed as a reply or a progress event, then read by checkReply.
    return header.id && header.type && checkedStatus(header) == AuthorizationStatus::busy;
}

ReplyVerdict checkReply(NetworkMessage<std::string>& message) {
    const MessageHeader& header = *message.header;
    if (!header.operation) {
        debugPrint(std::string(missingOperationText));
        return failed(std::string(missingOperationText));
    }
    const OperationType operation = *header.operation;
    const bool isPong = operation == OperationType::pong;

    // The authorized case cannot reach the switch because of this condition.
    if (const auto status = checkedStatus(header); status && *status != AuthorizationStatus::authorized) {
        switch (*status) {
            case AuthorizationStatus::terminalDisconnected: {
                ReplyVerdict verdict = failed(std::string(constants::terminalDisconnnection));
                verdict.event = NetworkEvent::terminalDisconnected;
                return verdict;
            }
            case AuthorizationStatus::busy: {
                const LogoutReason reason = LogoutReason::busy;
                ReplyVerdict verdict = failed(inserting(constants::logoutReason, reason.description()));
                verdict.event = NetworkEvent::logout;
                verdict.logoutReason = reason;
                return verdict;
            }
            case AuthorizationStatus::unauthorized:
            case AuthorizationStatus::authorized:
                return failed(std::string(unauthorizedText));
        }
    }

    // The app requirement is checked only after the status passes, and never for a pong; its
    // description is the reason for the failure.
    if (!isPong && header.metadata && header.metadata->appRequirement) {
        return failed(header.metadata->appRequirement->description());
    }

    if (!message.payload) {
        ReplyVerdict verdict = failed(std::string(emptyPayloadText));
        // An empty payload still fails the request, and the console line is printed after the
        // handler is answered.
        verdict.noteAfterAnswer = "Response message was received missing a payload.";
        return verdict;
    }
    return ReplyVerdict{std::nullopt, std::nullopt, Reply{operation, std::move(*message.payload)}, {}};
}

FramePlan planFrame(NetworkMessage<std::string>& message) {
    using Addressee = FramePlan::Addressee;
    const MessageHeader& header = *message.header;
    FramePlan plan;
    plan.endsSession = endsSession(header);
    // There is no paused reason without metadata.
    if (header.metadata) plan.pausedReason = pausedReason(*header.metadata);

    FrameRoute route = routeFrame(header);
    switch (route.kind) {
        case FrameRoute::Kind::drop: break;
        case FrameRoute::Kind::unsolicited:
            plan.event = route.event;
            plan.logoutReason = route.logoutReason;
            plan.failInFlightReason = std::move(route.failInFlightReason);
            // Only the device's logout sets failsSession, which makes step 4 fail the session's
            // requests rather than the ones in flight.
            plan.failsSession = route.endsSession;
            break;
        case FrameRoute::Kind::untyped:
            plan.addressee = Addressee::untyped;
            plan.result = Failure{MessageTransportError::failedToBeReceived(std::string(missingTypeText))};
            break;
        case FrameRoute::Kind::reply:
        case FrameRoute::Kind::progressEvent: {
            plan.addressee = route.kind == FrameRoute::Kind::reply ? Addressee::request : Addressee::progressEvent;
            // checkReply runs only here, once the frame has an id and a type.
            ReplyVerdict verdict = checkReply(message);
            plan.event = verdict.event;
            plan.logoutReason = verdict.logoutReason;
            plan.result = std::move(verdict.result);
            plan.noteAfterAnswer = verdict.noteAfterAnswer;
            break;
        }
    }
    // An empty id counts as none, so plan.id stays empty. This must be the last use of route.id,
    // because the move empties the string that route.id views.
    if (!route.id.empty()) plan.id = std::move(*message.header->id);
    return plan;
}

}  // namespace zelcora
