#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace zelcora {

// Why the WebSocket session with a device ended.
class DisconnectionReason {
public:
    enum class Kind {
        error,             // the WebSocket client reported an error
        peerClosed,        // the device closed the connection
        peerDisconnected,  // the WebSocket client reported the connection closed
        manual,            // the application disconnected
    };

    // The client's error, described by its message; absent when the client
    // reported an error without one.
    static DisconnectionReason error(std::optional<std::string> errorMessage);
    static DisconnectionReason error(const std::error_code& code);
    static DisconnectionReason peerClosed() { return DisconnectionReason(Kind::peerClosed, nullptr); }
    static DisconnectionReason peerDisconnected() { return DisconnectionReason(Kind::peerDisconnected, nullptr); }
    static DisconnectionReason manual() { return DisconnectionReason(Kind::manual, nullptr); }

    Kind kind() const noexcept { return kind_; }
    // The error's message for Kind::error; null when there was none, and for
    // every other kind. Copies of a reason share the one message.
    const std::shared_ptr<const std::string>& errorMessage() const noexcept { return errorMessage_; }

    std::string description() const;

private:
    DisconnectionReason(Kind kind, std::shared_ptr<const std::string> errorMessage)
        : kind_(kind), errorMessage_(std::move(errorMessage)) {}

    Kind kind_;
    std::shared_ptr<const std::string> errorMessage_;
};

}  // namespace zelcora
