#pragma once

// The envelope of every message between the SDK and a device: a header that
// routes it and a payload. Outgoing payloads are records (JSON objects);
// incoming ones are text (a JSON string holding the reply envelope, or a job's
// progress word), so incoming messages are NetworkMessage<std::string>.

#include "Networking/Metadata.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/MetadataUpdater.hpp"

#include <zelcora/EnumText.hpp>
#include <zelcora/OperationType.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

enum class MessageType { request, event };

template <>
struct EnumText<MessageType> {
    static constexpr std::array<std::string_view, 2> texts{"request", "event"};
};

// The device's verdict on a request, in reply headers.
enum class AuthorizationStatus { authorized, unauthorized, terminalDisconnected, busy };

template <>
struct EnumText<AuthorizationStatus> {
    static constexpr std::array<std::string_view, 4> texts{"authorized", "unauthorized", "terminalDisconnected", "busy"};
};

// Outgoing: the tokens of the object that sends the request. Incoming: the
// device's verdict.
struct AuthInfo {
    std::optional<std::string> userToken;
    std::optional<std::string> terminalToken;
    std::optional<AuthorizationStatus> status;

    explicit AuthInfo(std::optional<std::string> userToken = std::nullopt, std::optional<std::string> terminalToken = std::nullopt,
             std::optional<AuthorizationStatus> status = std::nullopt)
        : userToken(std::move(userToken)), terminalToken(std::move(terminalToken)), status(status) {}
};

// A new message id: a random UUID in upper-case text.
std::string newMessageId();

struct MessageHeader {
    std::optional<std::string> id;
    std::optional<MessageType> type;
    std::optional<OperationType> operation;
    std::optional<Metadata> metadata;
    std::optional<AuthInfo> authInfo;
    // Resend counter; only payment jobs set it.
    std::optional<std::int64_t> retries;

    // An empty header, as decoding starts from: no id, no type, no metadata.
    MessageHeader() = default;

    // The header of an outgoing message: a new id, type request and the
    // phone's metadata as it is now, unless given. The metadata is read
    // straight into the header.
    explicit MessageHeader(std::optional<OperationType> operation, std::optional<AuthInfo> authInfo = std::nullopt,
                           std::optional<std::int64_t> retries = std::nullopt, std::optional<std::string> id = newMessageId(),
                           std::optional<MessageType> type = MessageType::request)
        : id(std::move(id)), type(type), operation(operation), metadata(std::in_place), authInfo(std::move(authInfo)),
          retries(retries) {
        MetadataUpdater::shared().readMetadata(*metadata);
    }
    MessageHeader(std::optional<OperationType> operation, std::optional<AuthInfo> authInfo,
                  std::optional<std::int64_t> retries, std::optional<std::string> id, std::optional<MessageType> type,
                  std::optional<Metadata> metadata)
        : id(std::move(id)), type(type), operation(operation), metadata(std::move(metadata)),
          authInfo(std::move(authInfo)), retries(retries) {}
};

// Messages without a request record of their own take this as Payload.
struct EmptyPayload {};

template <class Payload>
struct NetworkMessage {
    std::optional<MessageHeader> header;
    std::optional<Payload> payload;

    // An empty message, as decoding starts from.
    NetworkMessage() = default;

    // How every sender builds its message: the header gets `id` (a new one
    // unless given), type request, the operation and tokens, and the phone's
    // metadata read now, when the message is built, not when it is written.
    explicit NetworkMessage(std::optional<OperationType> operation, std::optional<AuthInfo> authInfo = std::nullopt,
                            std::optional<Payload> payload = std::nullopt, std::optional<std::string> id = newMessageId())
        : header(std::in_place, operation, std::move(authInfo), std::nullopt, std::move(id)), payload(std::move(payload)) {}
};

template <>
struct coding::Fields<AuthInfo> {
    template <class Io, class Self>
    static void visit(Io& io, Self& a) {
        io.optional("userToken", a.userToken);
        io.optional("terminalToken", a.terminalToken);
        io.optional("status", a.status);
    }
};

template <>
struct coding::Fields<MessageHeader> {
    template <class Io, class Self>
    static void visit(Io& io, Self& h) {
        io.optional("id", h.id);
        io.optional("type", h.type);
        io.optional("operation", h.operation);
        io.optional("metadata", h.metadata);
        io.optional("authInfo", h.authInfo);
        io.optional("retries", h.retries);
    }
};

template <>
struct coding::Fields<EmptyPayload> {
    template <class Io, class Self>
    static void visit(Io&, Self&) {}
};

template <class Payload>
struct coding::Fields<NetworkMessage<Payload>> {
    template <class Io, class Self>
    static void visit(Io& io, Self& m) {
        io.optional("header", m.header);
        io.optional("payload", m.payload);
    }
};

}  // namespace zelcora
