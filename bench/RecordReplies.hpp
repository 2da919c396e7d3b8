#pragma once

// A whole reply frame to records, as the connection and the job or query do
// it in turn: the message with its string payload, the reply envelope in that
// payload, then the reply record. Shared by the benchmark and the fuzz target.
//
// STAND-IN: the wire errors of jobs and queries are written with the terminal
// operations. Until they land, envelopes are decoded with `StandInWireError`,
// which has their JSON shape ({"type", "message"}) but no codes of its own;
// swap it for the channel's error then.

#include "Networking/NetworkMessage.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/Result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

struct StandInPublicError {
    std::string description() const { return "Stand-in error."; }
};

struct StandInWireError {
    using PublicError = StandInPublicError;

    std::string type;
    std::optional<std::string> message;

    std::optional<StandInPublicError> transformed() const { return std::nullopt; }
};

template <>
struct coding::Fields<StandInWireError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& e) {
        io.required("type", e.type);
        io.optional("message", e.message);
    }
};

template <class Response>
using RecordReply = AnyRequestResult<Response, StandInWireError>;

template <class Response>
Result<RecordReply<Response>, coding::DecodingError> decodeReplyFrame(std::string_view frameBytes) {
    auto message = coding::decoded<NetworkMessage<std::string>>(frameBytes);
    if (!message) return Failure{std::move(message.error())};
    if (!message->payload) return Failure{coding::DecodingError{"The frame has no payload."}};
    return coding::decoded<RecordReply<Response>>(*message->payload);
}

}  // namespace zelcora
