#pragma once

// What the connection object needs of a WebSocket client, and nothing more:
// connect, send binary frames, close, and report what happened as events on
// the main queue. The Beast client implements it for real; tests of the
// connection logic drive a scripted one.

#include <chrono>
#include <cstddef>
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
        oversized,           // a message over maxIncomingMessageSize, dropped unread; `error` says so
        forked,              // this process was forked from the one that opened the connection, which
                             // keeps it: here it has ended, untouched (ProcessFork)
    };

    Kind kind = Kind::error;
    std::string data;
    std::optional<std::string> error;
    std::uint16_t closeCode = 0;
    bool flag = false;  // viabilityChanged: whether the path is usable now; reconnectSuggested: true
};

std::string_view describe(WebSocketEvent::Kind kind);

// The largest message the client keeps. The largest reply the SDK receives
// is a page of transactions: 1,000 entries make 0.37 MB as a frame, 0.59 MB
// when the device indents its JSON and escapes every non-ASCII character, so
// this leaves about seven times that. A larger message is read to its end
// and dropped, and the session goes on.
inline constexpr std::size_t maxIncomingMessageSize = 4 * 1024 * 1024;

// The most that may wait to be written, in bytes of the frames that wait: a
// device that stops reading must not make the phone keep everything it still
// wants to send. A request takes well under a kilobyte, so this is thousands
// of requests.
inline constexpr std::size_t maxQueuedBytes = 2 * 1024 * 1024;

// Why a request of `size` bytes is not sent: alone it is more than may wait.
inline std::string requestTooLargeText(std::size_t size) {
    return "The request is too large to be sent: " + std::to_string(size) + " bytes, more than the limit of " +
           std::to_string(maxQueuedBytes) + " bytes.";
}

// Why a request of `size` bytes is not sent now: with the `waiting` bytes
// handed over before it and not written yet it would pass the bound. Only
// the figures: what was handed over in the same turn waits as well, so this
// says nothing about whether the device reads.
inline std::string queueFullText(std::size_t waiting, std::size_t size) {
    return "Too much is waiting to be sent: " + std::to_string(waiting) +
           " bytes wait to be written, and the request's " + std::to_string(size) +
           " bytes would pass the limit of " + std::to_string(maxQueuedBytes) + " bytes.";
}

// What a frame to write is, for the bound on the queue.
enum class FrameKind {
    message,  // refused when it would pass maxQueuedBytes
    pong,     // also refused while another pong still waits: it would say the same
};

// What became of a frame handed to write().
struct WriteOutcome {
    enum class Kind {
        queued,     // it is written, or waits to be
        tooLarge,   // refused: alone it is larger than maxQueuedBytes
        queueFull,  // refused: with what waits unwritten it would pass the
                    // bound (or another pong waits)
    };

    Kind kind = Kind::queued;
    // The bytes of the frames that waited unwritten when it was refused.
    std::size_t waiting = 0;
};

// A frame to write, known by its size before any of it is copied: a client
// weighs the size against its bound first, and only a frame that it takes
// writes its bytes, straight into the client's own buffer.
class OutgoingFrame {
public:
    virtual std::size_t size() const = 0;
    // Appends exactly size() bytes to `out`.
    virtual void appendTo(std::string& out) const = 0;

protected:
    ~OutgoingFrame() = default;
};

// A frame whose bytes are at hand.
class TextFrame final : public OutgoingFrame {
public:
    explicit TextFrame(std::string_view bytes) : bytes_(bytes) {}
    std::size_t size() const override { return bytes_.size(); }
    void appendTo(std::string& out) const override { out.append(bytes_); }

private:
    std::string_view bytes_;
};

class WebSocketTransport {
public:
    using EventCallback = std::function<void(const WebSocketEvent&)>;

    virtual ~WebSocketTransport() = default;

    virtual void setEventCallback(EventCallback callback) = 0;
    virtual void connect() = 0;
    // Queues one binary frame; `written` runs once the frame is on the wire.
    // A refused frame is not queued, none of it is copied, and `written`
    // never runs.
    virtual WriteOutcome write(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) = 0;
    virtual void close(std::uint16_t code) = 0;
};

using WebSocketFactory = std::function<std::unique_ptr<WebSocketTransport>(WebSocketRequest)>;

// The real client: Boost.Beast over TCP on the main queue.
std::unique_ptr<WebSocketTransport> makeBeastWebSocket(WebSocketRequest request);

}  // namespace zelcora
