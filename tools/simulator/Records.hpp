#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelcora::simulator {

// What the device does with the WebSocket upgrade request of a new client.
enum class HandshakeMode {
    accept,  // answer 101 and serve the connection
    refuse,  // answer 403 Forbidden and close
    stall,   // read the request and never answer it
    reset,   // read the request and reset the TCP connection
};

// One client connection, in the order they arrived.
struct ConnectionRecord {
    std::size_t index = 0;
    // The "x-device-info" header of the upgrade request, absent when it had none.
    std::optional<std::string> deviceInfo;
    // deviceInfo parsed, where it parses as JSON.
    std::optional<boost::json::value> deviceInfoJson;
    std::string target;
    HandshakeMode handshake = HandshakeMode::accept;
    // True from the device's acceptance of the upgrade until the end.
    bool open = false;
    // True once the connection has ended, however it ended.
    bool ended = false;
    // The code of the client's close frame, when it sent one.
    std::optional<std::uint16_t> closeCode;
};

// One frame the device received, as it came.
struct ReceivedFrame {
    std::size_t connection = 0;  // ConnectionRecord::index
    bool binary = true;
    std::string text;
    // The frame parsed, where it parses as JSON.
    std::optional<boost::json::value> json;
    // Copied from the header for convenience; empty when absent or not text.
    std::string id;
    std::string operation;
    // Why the device found the frame wrong (envelope or payload); empty when
    // it is what the device expects from a phone.
    std::string problem;

    // The "header" and "payload" objects, and the header's "authInfo", or
    // null when absent or not objects.
    const boost::json::object* header() const;
    const boost::json::object* payload() const;
    const boost::json::object* authInfo() const;
};

}  // namespace zelcora::simulator
