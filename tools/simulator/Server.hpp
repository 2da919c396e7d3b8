#pragma once

#include "simulator/Plan.hpp"
#include "simulator/Records.hpp"
#include "simulator/Wire.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::simulator {

// The device's decisions, called by the server on its io_context's thread.
class ServerEvents {
public:
    virtual ~ServerEvents() = default;
    // A TCP client arrived; returns its connection index.
    virtual std::size_t onAccepted() = 0;
    virtual HandshakeMode onUpgrade(std::size_t connection, std::optional<std::string> deviceInfo,
                                    std::string target) = 0;
    virtual Plan onFrame(std::size_t connection, std::string text, bool binary) = 0;
    virtual void onEnded(std::size_t connection, std::optional<std::uint16_t> closeCode) = 0;
};

// The WebSocket server: turns sockets into ServerEvents calls and sends
// frames from a queue per connection. Every member runs on the io_context's
// thread; completions report true when the bytes were written.
class Server {
public:
    using Done = std::function<void(bool)>;

    Server(boost::asio::io_context& context, const std::string& address, std::uint16_t port, ServerEvents& events);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    void send(std::size_t connection, wire::OutgoingFrame frame, Done done);
    // Close frame with code 1000, after the frames already queued; done
    // once it is on its way (the phone's answer is not awaited).
    void close(std::size_t connection, Done done);
    // Reset the TCP connection at once, without a close frame.
    bool drop(std::size_t connection);
    // Sends what the plans of every connection held back.
    void releaseHeld();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelcora::simulator
