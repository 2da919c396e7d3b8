#pragma once

// STAND-IN: the message envelope (`NetworkMessage`) and the reply envelope
// (`AnyRequestResult`) are being written on another branch. Until they land,
// the benchmark and the fuzz target decode a whole frame with this minimal
// copy of their shape: a frame whose "payload" is the JSON text of the reply
// envelope {"status", "response", "error"}. When the real ones land, replace
// `decodeReply` with NetworkMessage + AnyRequestResult and delete this file.

#include <zelcora/EnumText.hpp>
#include <zelcora/Result.hpp>

#include "Utilities/JsonCoding.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelcora::standin {

struct FrameHeader {
    std::optional<std::string> id;
    std::optional<std::string> type;
    std::optional<std::string> operation;
};

struct ReplyFrame {
    std::optional<FrameHeader> header;
    std::optional<std::string> payload;
};

enum class RequestStatus { success, failure };

struct WireError {
    std::string type;
    std::optional<std::string> message;
};

template <class Response>
struct ReplyEnvelope {
    RequestStatus status{};
    std::optional<Response> response;
    std::optional<WireError> error;
};

}  // namespace zelcora::standin

namespace zelcora {

template <>
struct EnumText<standin::RequestStatus> {
    static constexpr std::array<std::string_view, 2> texts{"success", "failure"};
};

template <>
struct coding::Fields<standin::FrameHeader> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("id", self.id);
        io.optional("type", self.type);
        io.optional("operation", self.operation);
    }
};

template <>
struct coding::Fields<standin::ReplyFrame> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("header", self.header);
        io.optional("payload", self.payload);
    }
};

template <>
struct coding::Fields<standin::WireError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("type", self.type);
        io.optional("message", self.message);
    }
};

template <class Response>
struct coding::Fields<standin::ReplyEnvelope<Response>> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("status", self.status);
        io.optional("response", self.response);
        io.optional("error", self.error);
    }
};

namespace standin {

// The bytes of a whole reply frame to the reply envelope inside its payload.
template <class Response>
Result<ReplyEnvelope<Response>, coding::DecodingError> decodeReply(std::string_view frameBytes) {
    auto frame = coding::decoded<ReplyFrame>(frameBytes);
    if (!frame) return Failure{std::move(frame.error())};
    if (!frame->payload) return Failure{coding::DecodingError{"The frame has no payload."}};
    return coding::decoded<ReplyEnvelope<Response>>(*frame->payload);
}

}  // namespace standin
}  // namespace zelcora
