#pragma once

// What the connection object needs of a WebSocket client, and nothing more:
// connect, send binary frames, close, and report what happened as events on
// the main queue. The Beast client implements it for real; tests of the
// connection logic drive a scripted one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelcora {

struct WebSocketRequest {
    std::string host;  // address text as given, without brackets
    std::uint16_t port = 0;
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::duration timeout{};
};

struct WebSocketEvent {
    enum class Kind {
        connected,           // the opening handshake succeeded
        disconnected,        // the peer sent a close frame
        text,                // a text frame (not part of the protocol)
        binary,              // a binary frame; `data` holds its bytes
        ping,                // a ping control frame (already answered)
        pong,                // a pong control frame
        error,               // a failure; `error` holds its description when there is one
        viabilityChanged,    // the path to the device became unusable or usable again; see `flag`
        reconnectSuggested,  // the path to the device changed under the connection
        cancelled,
        peerClosed,          // the TCP connection ended without a close frame
    };

    Kind kind = Kind::error;
    std::string data;
    std::optional<std::string> error;
    std::uint16_t closeCode = 0;
    bool flag = false;  // viabilityChanged: whether the path is usable now; reconnectSuggested: true
};

std::string_view describe(WebSocketEvent::Kind kind);

class WebSocketTransport {
public:
    using EventCallback = std::function<void(const WebSocketEvent&)>;

    virtual ~WebSocketTransport() = default;

    virtual void setEventCallback(EventCallback callback) = 0;
    virtual void connect() = 0;
    // Queues one binary frame; `written` runs once the frame is on the wire.
    virtual void write(std::string frame, std::function<void()> written) = 0;
    virtual void close(std::uint16_t code) = 0;
};

using WebSocketFactory = std::function<std::unique_ptr<WebSocketTransport>(WebSocketRequest)>;

// The real client: Boost.Beast over TCP on the main queue.
std::unique_ptr<WebSocketTransport> makeBeastWebSocket(WebSocketRequest request);

}  // namespace zelcora
