#pragma once

// A device written from the wire format alone, for tests of what a broken or
// hostile device can do: a TCP server on loopback, on the main queue, that
// answers the WebSocket upgrade (or answers it wrongly) and then sends
// whatever bytes a test gives it: broken frames, floods, messages larger than
// any limit. It reads what the phone sends until told to stop, and closes the
// connection when the phone's close frame arrives; beyond that it plays no
// part of the protocol by itself, and can be told not to close even then.

#include "Networking/WebSocketTransport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::testsupport {

class RawDevice {
public:
    enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

    struct Frame {
        std::uint8_t opcode = 0;
        std::string payload;
    };

    RawDevice();
    ~RawDevice();
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    std::string address() const { return "127.0.0.1"; }
    std::uint16_t port() const;

    // Answers the upgrade request with these bytes instead of 101 Switching
    // Protocols, and then closes the connection.
    void answerUpgradeWith(std::string response);
    // Reads nothing more of what the phone sends, until told to read again.
    void stopReading();
    void resumeReading();
    // Keeps the connection open after the phone's close frame: a device that
    // never finishes the closing handshake.
    void keepConnectionOpen();

    std::size_t connections() const;
    bool upgraded() const;
    // The phone's frames so far, unmasked.
    const std::vector<Frame>& received() const;

    // One server frame (never masked) as bytes.
    static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true);

    // Queues bytes to send; everything queued goes in order.
    void send(std::string bytes);
    void sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
    // One message of `size` bytes in `fragments` frames: `head`, then
    // `filler` over and over, then `tail`. It is made a piece at a time as it
    // is written, so the device never holds it.
    void sendLargeMessage(std::uint8_t opcode, std::string head, std::string filler, std::string tail, std::size_t size,
                          std::size_t fragments = 1);
    // `bytes` sent `count` times, made as they are written.
    void sendRepeated(std::string bytes, std::size_t count);
    // Ends the TCP connection at once with a reset.
    void reset();
    // Whether everything queued has been written.
    bool sentAll() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The SDK's real WebSocket client, connected to `device` on the main queue;
// none if it did not connect within the tests' bound.
std::unique_ptr<WebSocketTransport> connectedClient(const RawDevice& device);

}  // namespace zelcora::testsupport
