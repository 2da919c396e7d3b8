/*
 * A WebSocket test phone in which each public call starts asynchronous work on the Impl's single
 * io_context, then drives it with runUntil until a completion flag is set or the timeout passes.
 * connect chains a TCP connect, the upgrade handshake and a read loop that re-arms itself, parses
 * each frame into a Message and queues it in the inbox. next and quietFor drain that queue, send
 * writes one frame from a buffer held in Impl, and close waits for the read loop to end. Handlers
 * run only inside runUntil, so frames arrive and flags change only while some call is waiting.
 */
#include "Simulator/PhoneClient.hpp"

#include "Support/RunQueue.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <deque>

namespace zelcora::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using error_code = boost::system::error_code;

// Yields an empty object on a parse error or when the top level is not an object, so callers can
// look up members without checking errors; "[1]" and "oops" both give {}.
json::object objectOf(std::string_view text) {
    error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) {
        return {};
    }
    return std::move(value.as_object());
}

}  // namespace

// Falls back to a function-local static empty object, so the returned reference stays valid even
// when the message has no object-valued "header".
const json::object& Message::header() const {
    static const json::object none;
    const auto* h = json.if_contains("header");
    return h != nullptr && h->is_object() ? h->as_object() : none;
}

struct PhoneClient::Impl {
    explicit Impl(std::uint16_t p) : port(p) {}

    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds timeout) {
        return testsupport::runUntil(context, std::move(done), timeout);
    }

    // Keeps exactly one read outstanding from a successful handshake until the stream fails,
    // because each completion starts the next read. Any error stops the loop and sets ended, but
    // only a close frame from the peer records a code. The buffer is consumed after its text is
    // copied, so the next frame starts empty. A "payload" that is itself a JSON string is parsed a
    // second time into envelope.
    void read() {
        ws.async_read(buffer, [this](error_code ec, std::size_t) {
            if (ec) {
                if (ec == websocket::error::closed) {
                    code = static_cast<std::uint16_t>(ws.reason().code);
                }
                ended = true;
                return;
            }
            Message m;
            m.text = beast::buffers_to_string(buffer.data());
            m.binary = ws.got_binary();
            buffer.consume(buffer.size());
            m.json = objectOf(m.text);
            if (const auto* payload = m.json.if_contains("payload"); payload != nullptr && payload->is_string()) {
                m.envelope = objectOf(payload->as_string());
            }
            inbox.push_back(std::move(m));
            read();
        });
    }

    asio::io_context context;
    std::uint16_t port;
    // Built on a tcp_stream bound to context, so its handlers run only while runUntil drives that
    // context.
    websocket::stream<beast::tcp_stream> ws{context};
    websocket::response_type response;
    beast::flat_buffer buffer;
    std::deque<Message> inbox;
    // asio::buffer does not copy, so the bytes being written live in this member for as long as
    // the write may run, even after send has timed out and returned.
    std::string outgoing;
    bool connectDone = false;
    bool connected = false;
    bool answered = false;
    bool writeDone = false;
    bool writeOk = false;
    bool ended = false;
    // Set only when the peer's close frame ended the read loop; it stays empty for every other
    // error.
    std::optional<std::uint16_t> code;
};

PhoneClient::PhoneClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

PhoneClient::~PhoneClient() = default;

bool PhoneClient::connect(std::optional<std::string> deviceInfo, std::chrono::milliseconds timeout) {
    auto& i = *impl_;
    // The decorator adds the header to the upgrade request only when deviceInfo holds a value, so
    // passing nullopt sends a request without it.
    i.ws.set_option(websocket::stream_base::decorator([deviceInfo](websocket::request_type& request) {
        if (deviceInfo) {
            request.set("x-device-info", *deviceInfo);
        }
    }));
    asio::ip::tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), i.port};
    // A failed TCP connect sets only connectDone, which leaves answered false and makes
    // handshakeStatus report 0.
    beast::get_lowest_layer(i.ws).async_connect(endpoint, [&i](error_code ec) {
        if (ec) {
            i.connectDone = true;
            return;
        }
        auto host = "127.0.0.1:" + std::to_string(i.port);
        i.ws.async_handshake(i.response, host, "/", [&i](error_code handshakeError) {
            i.connectDone = true;
            i.connected = !handshakeError;
            // A handshake the server refused with an HTTP answer still counts as answered, so its
            // status can be read even though connect returns false.
            i.answered = !handshakeError || handshakeError == websocket::error::upgrade_declined;
            if (i.connected) {
                i.read();
            }
        });
    });
    // Returns false on a timeout as well as on a failure.
    return i.runUntil([&i] { return i.connectDone; }, timeout) && i.connected;
}

unsigned PhoneClient::handshakeStatus() const {
    // answered gates the result because response holds a status only when the server replied. That
    // gives 101 after a successful upgrade, the refusing status after upgrade_declined, and 0
    // after a TCP failure.
    return impl_->answered ? impl_->response.result_int() : 0;
}

bool PhoneClient::send(const std::string& text, bool binary, std::chrono::milliseconds timeout) {
    auto& i = *impl_;
    i.outgoing = text;
    // Reset first so that runUntil waits for this write and does not see the flag left by the
    // previous one; binary sets the frame kind for this write and for later ones.
    i.writeDone = false;
    i.ws.binary(binary);
    i.ws.async_write(asio::buffer(i.outgoing), [&i](error_code ec, std::size_t) {
        i.writeDone = true;
        i.writeOk = !ec;
    });
    // Running the context here also queues any frames that arrive during the write.
    return i.runUntil([&i] { return i.writeDone; }, timeout) && i.writeOk;
}

// Returns at once when the inbox already holds a frame; frames are handed out oldest first.
std::optional<Message> PhoneClient::next(std::chrono::milliseconds timeout) {
    auto& i = *impl_;
    if (!i.runUntil([&i] { return !i.inbox.empty(); }, timeout)) {
        return std::nullopt;
    }
    auto m = std::move(i.inbox.front());
    i.inbox.pop_front();
    return m;
}

// A frame that arrives in the window is taken from the inbox, so true means the whole window
// passed with none.
bool PhoneClient::quietFor(std::chrono::milliseconds window) {
    return !next(window).has_value();
}

bool PhoneClient::close(std::chrono::milliseconds timeout) {
    auto& i = *impl_;
    // The close handler's error is ignored; success is judged by the read loop ending, which
    // happens when the peer's close frame arrives or the stream fails.
    i.ws.async_close(websocket::close_code::normal, [](error_code) {});
    return waitForEnd(timeout);
}

bool PhoneClient::waitForEnd(std::chrono::milliseconds timeout) {
    auto& i = *impl_;
    return i.runUntil([&i] { return i.ended; }, timeout);
}

std::optional<std::uint16_t> PhoneClient::closeCode() const {
    return impl_->code;
}

json::object phoneMetadata() {
    return {{"platform", "linux"},         {"device_id", "PHONE-0001"}, {"device_user", "tester"},
            {"os_version", "6.1"},         {"ip_address", "127.0.0.1"}, {"stats", json::object{}}};
}

// Takes the object by value, so the caller's copy is unchanged; an existing key is overwritten, so
// setting "a" to 2 in {"a":1} gives {"a":2}.
json::object withMember(json::object payload, const char* key, json::value value) {
    payload[key] = std::move(value);
    return payload;
}

// The header always holds id, type "request", the operation and phoneMetadata(). authInfo and
// payload are added only when given, so an empty object and nullopt give different requests: the
// first writes "authInfo":{}.
std::string phoneRequest(const std::string& operation, const std::string& id, std::optional<json::object> payload,
                         std::optional<json::object> authInfo) {
    json::object header{{"id", id}, {"type", "request"}, {"operation", operation}, {"metadata", phoneMetadata()}};
    if (authInfo) {
        header["authInfo"] = *authInfo;
    }
    json::object message{{"header", std::move(header)}};
    if (payload) {
        message["payload"] = *payload;
    }
    return json::serialize(message);
}

}  // namespace zelcora::testsupport
