#pragma once

// The checks an incoming frame passes, in their order, as decisions that the
// connection object carries out: it publishes, fails and answers; these only
// read the frame (and print the console line of a frame they drop).
//
//   1. readFrame: the frame decodes and has a header, or it is dropped.
//   2. (the connection publishes the header's metadata; paused fails the
//      requests in flight)
//   3. routeFrame: an unsolicited message becomes an event; a reply or a
//      progress event goes on by its id; a frame without its operation or
//      id is dropped; one without its type fails its request.
//   4. checkReply: the reply's authorisation status, the device's app
//      requirement and the payload decide what the waiting handler gets.

#include "Networking/NetworkEventBus.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Networking/Reply.hpp"

#include <zelcora/LogoutReason.hpp>
#include <zelcora/Result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

inline constexpr std::string_view missingTypeText = "Response header is missing a type.";
// The console's lead-in for a frame that is dropped because it does not decode.
inline constexpr std::string_view undecodableText = "Failed to decode ResponseMessage due to error: ";

// The frame as a message with a text payload and a header, or why it is
// dropped: it does not decode, or has no header.
Result<NetworkMessage<std::string>, coding::DecodingError> readFrame(std::string_view bytes);

// Why the requests in flight fail when the device's metadata says it paused;
// none when it does not.
std::optional<std::string> pausedReason(const Metadata& metadata);

struct FrameRoute {
    enum class Kind {
        drop,           // no operation, or no id
        unsolicited,    // ping, pause, resume or logout from the device
        untyped,        // no type: the request under `id` fails
        reply,          // the final reply of the request under `id`
        progressEvent,  // an event of the request under `id`, which keeps waiting
    };
    Kind kind = Kind::drop;
    // unsolicited: the event, its logout reason, and why the requests in
    // flight fail once it is published.
    NetworkEvent event = NetworkEvent::ping;
    std::optional<LogoutReason> logoutReason;
    std::optional<std::string> failInFlightReason;
    // What fails: the requests of the session the device's logout ends,
    // whenever they went out; for a pause, what was in flight as it came.
    bool endsSession = false;
    // untyped, reply and progressEvent: the request's message id.
    std::string id;
};

FrameRoute routeFrame(const MessageHeader& header);

// Whether routeFrame takes the frame as the final reply of the request
// waiting under its id; nothing is printed.
bool isFinalReply(const MessageHeader& header);

// Whether the checks below will end the login session: the frame is the
// device's own logout, or a reply or progress event saying the user was
// logged out for being busy. Known before anything of the frame is published,
// so that what the application does on hearing the rest of it (its metadata,
// the requests it fails) is not part of the session it ends.
bool endsSession(const MessageHeader& header);

struct ReplyVerdict {
    // Published before the handler hears anything, whether or not one waits.
    std::optional<NetworkEvent> event;
    std::optional<LogoutReason> logoutReason;
    ReplyResult result;
    // A console line that follows the answer.
    std::string_view noteAfterAnswer;
};

// What the handler of a reply or progress event receives; the payload is
// moved out of `message`.
ReplyVerdict checkReply(NetworkMessage<std::string>& message);

}  // namespace zelcora
