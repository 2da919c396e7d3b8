#pragma once

// The checks an incoming frame passes, in their order, as decisions that the
// connection object carries out: it publishes, fails and answers; these only
// read the frame (and print the console line of a frame they drop).
//
//   1. readFrame: the frame decodes and has a header, or it is dropped.
//   2. pausedReason: the header's metadata says the device paused, and the
//      requests in flight fail.
//   3. routeFrame: an unsolicited message becomes an event; a reply or a
//      progress event goes on by its id; a frame without its operation or
//      id is dropped; one without its type fails its request.
//   4. checkReply: the reply's authorisation status, the device's app
//      requirement and the payload decide what the waiting handler gets.
//
// planFrame puts them together into what the connection does with the frame.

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
    // untyped, reply and progressEvent: the request's message id, a view of
    // the header's.
    std::string_view id;
};

FrameRoute routeFrame(const MessageHeader& header);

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

// Everything one frame makes the connection do, decided from the frame
// alone. The connection carries it out in this order, every step whatever
// an application callback in an earlier one throws:
//   1. the header's metadata, if any, is told (metadataUpdate); with
//      `pausedReason`, the requests in flight as the frame came then fail;
//   2. the request the frame is for (`addressee` under `id`) is taken, so
//      that nothing told next can end or answer it first;
//   3. `event` is told: the device's own message, or a reply's status;
//   4. with `failInFlightReason`, requests fail: with `failsSession` (the
//      device's logout), those of the login session the frame found,
//      whenever they went out; otherwise (its pause) those in flight as the
//      frame came;
//   5. the request taken hears `result`.
struct FramePlan {
    enum class Addressee {
        nobody,         // dropped, or the device's own message
        request,        // a final reply: the request under `id`, or one that watches it
        progressEvent,  // the event handler of the request under `id`
        untyped,        // no type: both handlers of the request under `id` fail
    };
    // Whether carrying it out ends the login session (endsSession).
    bool endsSession = false;
    std::optional<std::string> pausedReason;
    Addressee addressee = Addressee::nobody;
    std::string id;
    std::optional<NetworkEvent> event;
    std::optional<LogoutReason> logoutReason;
    std::optional<std::string> failInFlightReason;
    bool failsSession = false;
    // Absent when nobody is addressed.
    std::optional<ReplyResult> result;
    // A console line that follows the answer.
    std::string_view noteAfterAnswer;
};

// The plan of a frame that readFrame returned; the payload and the id are
// moved out of `message`.
FramePlan planFrame(NetworkMessage<std::string>& message);

}  // namespace zelcora
