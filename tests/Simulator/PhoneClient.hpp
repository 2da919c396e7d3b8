#pragma once

// A bare WebSocket client for the simulator's own tests: it plays a phone
// without any SDK code, so these tests check the device alone. Every call
// drives the client's own io_context for at most its timeout.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace zelcora::testsupport {

using namespace std::chrono_literals;

struct Message {
    std::string text;
    bool binary = true;
    // The frame parsed as JSON (an object), empty when it is not one.
    boost::json::object json;
    // The "payload" string parsed as JSON, empty when it is not one.
    boost::json::object envelope;
    const boost::json::object& header() const;
};

class PhoneClient {
public:
    explicit PhoneClient(std::uint16_t port);
    ~PhoneClient();
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    // The upgrade request carries "x-device-info" when deviceInfo is given.
    // True once the WebSocket stands.
    bool connect(std::optional<std::string> deviceInfo = std::string(R"({"platform":"linux"})"),
                 std::chrono::milliseconds timeout = 2s);
    // The HTTP status of the handshake's answer, 0 when none came.
    unsigned handshakeStatus() const;

    bool send(const std::string& text, bool binary = true, std::chrono::milliseconds timeout = 2s);
    // The next frame from the device, or none within the timeout.
    std::optional<Message> next(std::chrono::milliseconds timeout = 2s);
    // No frame arrives within the window.
    bool quietFor(std::chrono::milliseconds window);

    // Sends a close frame and waits for the device's.
    bool close(std::chrono::milliseconds timeout = 2s);
    // True once the connection has ended, within the timeout.
    bool waitForEnd(std::chrono::milliseconds timeout = 2s);
    // The code of the device's close frame, when it sent one.
    std::optional<std::uint16_t> closeCode() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A request as a phone sends it; the header holds what a phone puts there.
std::string phoneRequest(const std::string& operation, const std::string& id,
                         std::optional<boost::json::object> payload = std::nullopt,
                         std::optional<boost::json::object> authInfo = std::nullopt);

// The phone metadata that phoneRequest puts in its headers.
boost::json::object phoneMetadata();

// A request a phone should not send, and how the device names what is wrong.
struct MisfitRequest {
    std::string operation;
    std::optional<boost::json::object> payload;
    std::optional<boost::json::object> authInfo;
    std::string problem;
};

// `payload` with `key` set to `value`.
boost::json::object withMember(boost::json::object payload, const char* key, boost::json::value value);

}  // namespace zelcora::testsupport

// Readable JSON in test failure messages.
namespace boost::json {
inline void PrintTo(const object& o, std::ostream* os) {
    *os << serialize(o);
}
inline void PrintTo(const value& v, std::ostream* os) {
    *os << serialize(v);
}
}  // namespace boost::json
