// The SDK's WebSocket client: Boost.Beast over plain TCP, binary frames, no
// compression, no subprotocol. This is the only translation unit that
// instantiates Beast's WebSocket stream for the SDK.
//
// How Beast's outcomes become the client events that the connection object
// acts on:
//   resolve, connect or handshake succeeded       -> connected
//   a message read, binary                        -> binary (bytes)
//   a message read, text                          -> text (ignored by the protocol)
//   a message over maxIncomingMessageSize         -> oversized (read to its end, not kept)
//   read ended with websocket::error::closed      -> disconnected (the peer sent a close frame)
//   read/handshake ended with eof, reset, aborted
//     connection or broken pipe                   -> peerClosed (TCP ended without a close frame)
//   any other failure (refused, timeout, declined
//     upgrade, protocol violation)                -> error (with the error's message)
//   ping / pong control frames                    -> ping / pong (Beast answers pings itself)
//   a close frame, or a protocol violation, from a
//   device that then keeps the TCP connection open -> as above, once the close
//                                                     time-out has passed
//   the open connection's path, from the kernel's
//   routing notifications (PathMonitor)           -> viabilityChanged, reconnectSuggested
//   anything, in a process forked since the
//   connection began                              -> forked, once, and nothing more
// A client that has been released reports nothing more: its pending
// completions find the callback gone and return.
//
// A forked child holds a copy of the session, whose socket (and the path
// monitor's) fork() has pointed at a socket connected to nothing
// (ParentOnlySocket): the connection is the parent's. In the child the session
// ends at the first of its completions (they all fail at once once the
// child's reactor holds the copies) or of its owner's calls, and never does
// anything more with the socket but close it.

#include "Networking/Outbox.hpp"
#include "Networking/PathMonitor.hpp"
#include "Networking/WebSocketTransport.hpp"
#include "Utilities/ProcessFork.hpp"
#include "Utilities/ScopeExit.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace zelcora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string_view describe(WebSocketEvent::Kind kind) {
    using K = WebSocketEvent::Kind;
    switch (kind) {
        case K::connected: return "connected";
        case K::disconnected: return "disconnected";
        case K::text: return "text";
        case K::binary: return "binary";
        case K::ping: return "ping";
        case K::pong: return "pong";
        case K::error: return "error";
        case K::viabilityChanged: return "viabilityChanged";
        case K::reconnectSuggested: return "reconnectSuggested";
        case K::cancelled: return "cancelled";
        case K::peerClosed: return "peerClosed";
        case K::oversized: return "oversized";
        case K::forked: return "forked";
    }
    return "unknown";
}

namespace {

// How much of a message one read takes in: a message arrives in a few reads,
// and one that is too large is dropped a piece at a time.
constexpr std::size_t readChunk = 64 * 1024;

// The largest buffer of a message told that is used again for a later one.
constexpr std::size_t keptIncomingCapacity = 4 * 1024;

bool isPeerGone(const beast::error_code& ec) {
    return ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted || ec == net::error::broken_pipe;
}

// A socket bound to the main queue's own executor type: a type-erased
// executor costs a copy and a dispatch through it in every read and write.
using QueueSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// The TCP stream under the WebSocket: the socket, and a deadline that closes
// it for the two waits that have no other bound, the TCP connect and the
// closing handshake. When a close frame arrives, or the client fails the
// connection over a broken frame, Beast answers from inside the read and then
// waits for the device to end the TCP connection, with no timer of its own
// there; a device that never does would leave the session open for good.
// Reads and writes go straight to the socket: a stream that watches a
// deadline in every operation costs that in each of them, and these need none.
class SessionStream {
public:
    using executor_type = net::io_context::executor_type;

    explicit SessionStream(net::io_context& io) : parts_(std::make_shared<Parts>(io)) {}

    executor_type get_executor() noexcept { return parts_->socket.get_executor(); }
    QueueSocket& socket() { return parts_->socket; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return parts_->socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
    // A write that the socket takes at once is answered at once rather than
    // on a later turn of the queue, which would cost the loop one more look
    // at its sockets per request. Only Beast's operations write here, and
    // what they answer runs none of the application's code (Session::onWrite
    // leaves what it tells for a later turn). A write asked for while one is
    // being answered so goes the usual way: a queue of frames never deepens
    // the stack by more than one write.
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [parts = parts_](auto&& answer, const Buffers& bytes) {
                if (!parts->answeringAtOnce && parts->socket.non_blocking()) {
                    beast::error_code ec;
                    const std::size_t written = parts->socket.write_some(bytes, ec);
                    // Nothing taken, or a failure: the socket's own write
                    // meets the same and answers on a later turn.
                    if (!ec) {
                        parts->answeringAtOnce = true;
                        const ScopeExit answered([&parts] { parts->answeringAtOnce = false; });
                        std::move(answer)(ec, written);
                        return;
                    }
                }
                parts->socket.async_write_some(bytes, std::move(answer));
            },
            handler, buffers);
    }
    // Whether a write is being answered at once, inside the call that asked for it.
    bool answeringAtOnce() const { return parts_->answeringAtOnce; }
    // From now on a write that the socket takes, whole or in part, is
    // answered at once.
    void answerWritesAtOnce() {
        beast::error_code ignored;
        parts_->socket.non_blocking(true, ignored);
    }

    // Closes the socket once `after` has passed, unless endDeadline() comes
    // first: what waits on it then fails.
    void closeAfter(std::chrono::steady_clock::duration after) {
        Parts& parts = *parts_;
        const std::uint64_t deadline = ++parts.deadlines;
        parts.timedOut = false;
        parts.deadline.expires_after(after);
        parts.deadline.async_wait([weak = std::weak_ptr<Parts>(parts_), deadline](beast::error_code ec) {
            const auto parts = weak.lock();
            // A deadline ended meanwhile, even one that had passed, closes nothing.
            if (ec || !parts || parts->deadlines != deadline) return;
            parts->timedOut = true;
            beast::error_code ignored;
            parts->socket.close(ignored);
        });
    }
    // Ends the deadline; whether it had passed, and closed the socket.
    bool endDeadline() {
        ++parts_->deadlines;
        parts_->deadline.cancel();
        return std::exchange(parts_->timedOut, false);
    }

    // How long the device has to end the connection once the closing
    // handshake is done.
    std::chrono::steady_clock::duration closeTimeout{std::chrono::seconds(5)};

private:
    // Shared with the deadline's wait, which may complete after the stream is gone.
    struct Parts {
        explicit Parts(net::io_context& io) : socket(io), deadline(io) {}
        QueueSocket socket;
        net::steady_timer deadline;
        std::uint64_t deadlines = 0;
        bool timedOut = false;
        bool answeringAtOnce = false;
    };
    std::shared_ptr<Parts> parts_;
};

// How Beast closes the stream when its own time-outs pass.
void beast_close_socket(SessionStream& stream) {
    beast::error_code ignored;
    stream.socket().close(ignored);
}

// Beast's teardown, under the close time-out: read until the device ends the
// connection, then close. The time-out stands for that end, so a session that
// was closing ends as it would have, had the device closed its side.
class BoundedTeardown : net::coroutine {
public:
    BoundedTeardown(SessionStream& stream, beast::role_type role)
        : stream_(stream), role_(role), discarded_(std::make_unique<std::array<char, 2048>>()) {}

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
        BOOST_ASIO_CORO_REENTER(*this) {
            if (role_ == beast::role_type::server) stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            stream_.closeAfter(stream_.closeTimeout);
            for (;;) {
                BOOST_ASIO_CORO_YIELD stream_.async_read_some(net::buffer(*discarded_), std::move(self));
                if (ec) break;
            }
            if (stream_.endDeadline() || ec == net::error::eof) ec = {};
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream_.socket().close(ignored);
            self.complete(ec);
        }
    }

private:
    SessionStream& stream_;
    beast::role_type role_;
    std::unique_ptr<std::array<char, 2048>> discarded_;
};

// Found by argument-dependent lookup in place of Beast's own teardown.
template <class Handler>
auto async_teardown(beast::role_type role, SessionStream& stream, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code)>(BoundedTeardown(stream, role), handler, stream);
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(net::io_context& io, WebSocketRequest request)
        : request_(std::move(request)), resolver_(io), ws_(io) {}

    void setCallback(WebSocketTransport::EventCallback callback) {
        callback_ = callback ? std::make_shared<const WebSocketTransport::EventCallback>(std::move(callback)) : nullptr;
    }

    void connect() {
        if (released_ || started_) return;
        started_ = true;
        if (inForkedChild()) return endLater();
        resolver_.async_resolve(request_.host, std::to_string(request_.port),
                                [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                    self->onResolve(ec, std::move(results));
                                });
    }

    WriteOutcome write(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) {
        if (released_) return {};  // the owner let go: nothing is written
        // The parent's connection: nothing goes out, and what was handed over
        // here fails with the end that follows.
        if (inForkedChild()) {
            endLater();
            return {};
        }
        const WriteOutcome outcome = outbox_.add(frame, std::move(written), kind);
        if (outcome.kind == WriteOutcome::Kind::queued && open_ && !writing_) writeNext();
        return outcome;
    }

    void close(std::uint16_t code) {
        if (released_ || closing_) return;
        closing_ = true;
        // Not even a close frame: it would end the parent's connection.
        if (inForkedChild()) return;
        if (!open_) {
            shutdownSocket();
            return;
        }
        // The read loop sees the end of the session; nothing to report here.
        ws_.async_close(websocket::close_reason(code), [self = shared_from_this()](beast::error_code) {});
    }

    // The owner let go: report nothing more. A close handshake already under way
    // may finish on its own; anything else is cut off now.
    void release() {
        released_ = true;
        callback_ = nullptr;
        // The frame being written stays until its write completes: Beast
        // still reads it, a piece at a time, to mask it.
        outbox_.dropAllBut(writing_ ? 1 : 0);
        pathMonitor_.reset();
        if (!closing_ || !open_) shutdownSocket();
    }

private:
    void emit(const WebSocketEvent& event) {
        if (released_ || !callback_) return;
        // The callback may release this client, or replace itself; keep both
        // alive until it returns. Shared, so that costs no copy of the callback.
        auto keep = shared_from_this();
        const auto callback = callback_;
        (*callback)(event);
    }

    void emitFailure(const beast::error_code& ec) {
        if (released_ || ec == net::error::operation_aborted) return;
        WebSocketEvent event;
        if (isPeerGone(ec)) {
            event.kind = WebSocketEvent::Kind::peerClosed;
        } else {
            event.kind = WebSocketEvent::Kind::error;
            event.error = ec.message();
        }
        open_ = false;
        pathMonitor_.reset();
        emit(std::move(event));
    }

    // Whether a process forked since the session began holds this copy of it.
    bool inForkedChild() const { return forks_ != forkCount(); }

    // Whether a completion stops here: the owner let go, or this is a forked
    // child's copy, which then ends.
    bool stopsHere() {
        if (released_) return true;
        if (!inForkedChild()) return false;
        endInForkedChild();
        return true;
    }

    // The child's copy ends once, without touching the socket: it is told
    // "forked", and nothing more is read, written or reported.
    void endInForkedChild() {
        if (released_ || std::exchange(endedInChild_, true)) return;
        open_ = false;
        closing_ = true;
        outbox_.dropAllBut(writing_ ? 1 : 0);
        pathMonitor_.reset();
        emit({WebSocketEvent::Kind::forked, {}, {}, 0});
    }

    // The same from the owner's call: on a later turn, never inside the call.
    void endLater() {
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->endInForkedChild(); });
    }

    void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
        if (stopsHere()) return;
        if (ec) return emitFailure(ec);
        ws_.next_layer().closeAfter(request_.timeout);
        net::async_connect(ws_.next_layer().socket(), results,
                           [self = shared_from_this()](beast::error_code e, const tcp::endpoint&) {
                               // A connect that the deadline cut off timed out.
                               if (self->ws_.next_layer().endDeadline()) e = beast::error::timeout;
                               self->onConnect(e);
                           });
    }

    void onConnect(beast::error_code ec) {
        if (stopsHere()) return;
        if (ec) return emitFailure(ec);
        // From here the WebSocket timeouts govern the handshake and the close.
        ws_.next_layer().socket().set_option(tcp::no_delay(true));
        ws_.next_layer().answerWritesAtOnce();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(request_.timeout);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.next_layer().closeTimeout = limits.handshake_timeout;
        ws_.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
            auto self = weak.lock();
            if (!self || self->stopsHere()) return;
            if (kind == websocket::frame_type::close) return self->watchClosing();
            WebSocketEvent event;
            event.kind = kind == websocket::frame_type::ping ? WebSocketEvent::Kind::ping : WebSocketEvent::Kind::pong;
            event.data.assign(payload.data(), payload.size());
            self->emit(std::move(event));
        });
        ws_.binary(true);
        // The client keeps at most maxIncomingMessageSize of a message
        // itself (readNext); Beast's own limit would end the session.
        ws_.read_message_max(0);
        ws_.async_handshake(hostHeader(), request_.target,
                            [self = shared_from_this()](beast::error_code e) { self->onHandshake(e); });
    }

    void onHandshake(beast::error_code ec) {
        if (stopsHere()) return;
        if (ec) return emitFailure(ec);
        open_ = true;
        watchPath();
        // Reading before telling: the callback may throw through this
        // handler, and the session must go on reading all the same. What is
        // read comes on a later turn, so the event still comes first.
        readNext();
        if (!writing_ && !outbox_.empty()) writeNext();
        emit({WebSocketEvent::Kind::connected, {}, {}, 0});
    }

    // Reads the next message in pieces into `incoming_`. Past the limit the
    // rest of the message is read and dropped, so a device cannot make the
    // phone hold more than the limit, and the session goes on.
    void readNext() {
        const bool dropping = incomingSize_ > maxIncomingMessageSize;
        const std::size_t limit =
            dropping ? readChunk : std::min(readChunk, maxIncomingMessageSize + 1 - incoming_.size());
        incomingBuffer_.emplace(incoming_);
        ws_.async_read_some(*incomingBuffer_, limit,
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(beast::error_code ec, std::size_t bytes) {
        // Not open: the close time-out has already ended the session.
        if (stopsHere() || !open_) return;
        if (ec == websocket::error::closed) return endByCloseFrame();
        if (ec) return emitFailure(ec);
        incomingSize_ += bytes;
        if (incomingSize_ > maxIncomingMessageSize) {
            // Dropping: give back what the message took so far.
            if (incoming_.capacity() > readChunk) std::string().swap(incoming_);
            incoming_.clear();
        }
        if (!ws_.is_message_done()) return readNext();

        WebSocketEvent event;
        if (incomingSize_ > maxIncomingMessageSize) {
            event.kind = WebSocketEvent::Kind::oversized;
            event.error = "The message is " + std::to_string(incomingSize_) + " bytes, more than the limit of " +
                          std::to_string(maxIncomingMessageSize) + " bytes";
        } else {
            event.kind = ws_.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
            // The next message goes into the buffer of one told before.
            event.data.swap(incoming_);
            incoming_.swap(spareIncoming_);
        }
        incoming_.clear();
        incomingSize_ = 0;
        // The next read first, as in onHandshake: a callback that throws must
        // not leave the session deaf. A client released by the callback cuts
        // that read off.
        readNext();
        emit(event);
        // A small buffer is kept for the message after next; a large one
        // would be filled anew before each read.
        if (event.data.capacity() <= keptIncomingCapacity) spareIncoming_ = std::move(event.data);
    }

    // The device's close frame came. The session ends when the closing
    // handshake is done (onRead), or when the close time-out passes first: the
    // device may read nothing more, so that our answering close frame waits
    // behind a write of ours for good.
    void watchClosing() {
        if (closeDeadline_) return;
        closeDeadline_.emplace(ws_.get_executor(), ws_.next_layer().closeTimeout);
        closeDeadline_->async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (self && !ec) self->endByCloseFrame();
        });
    }

    void endByCloseFrame() {
        if (stopsHere() || !open_) return;
        open_ = false;
        shutdownSocket();
        WebSocketEvent event;
        event.kind = WebSocketEvent::Kind::disconnected;
        event.data = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        event.closeCode = ws_.reason().code;
        emit(std::move(event));
    }

    void writeNext() {
        if (outbox_.empty() || closing_) return;
        writing_ = true;
        const std::string_view frame = outbox_.front();
        ws_.async_write(net::buffer(frame.data(), frame.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        if (stopsHere() || ec) return;  // a failed write shows up as a failed read
        auto written = outbox_.pop();
        if (written) {
            // Answered inside the call that wrote: what is told comes later,
            // so that no code of the application runs within that call.
            if (ws_.next_layer().answeringAtOnce()) net::post(ws_.get_executor(), std::move(written));
            else written();
        }
        if (released_) return;
        writeNext();
    }

    void watchPath() {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ec;
        const auto local = socket.local_endpoint(ec);
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return;
        const auto report = [weak = weak_from_this()](WebSocketEvent::Kind kind, bool flag) {
            auto self = weak.lock();
            if (!self) return;
            WebSocketEvent event;
            event.kind = kind;
            event.flag = flag;
            self->emit(std::move(event));
        };
        pathMonitor_ = std::make_unique<PathMonitor>(
            local, remote,
            PathMonitor::Callbacks{[report](bool usable) { report(WebSocketEvent::Kind::viabilityChanged, usable); },
                                   [report] { report(WebSocketEvent::Kind::reconnectSuggested, true); }});
    }

    void shutdownSocket() {
        pathMonitor_.reset();
        beast::error_code ignored;
        resolver_.cancel();
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (socket.is_open()) {
            // A child only closes its own descriptor.
            if (!inForkedChild()) socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    std::string hostHeader() const {
        const bool ipv6 = request_.host.find(':') != std::string::npos;
        return (ipv6 ? "[" + request_.host + "]" : request_.host) + ":" + std::to_string(request_.port);
    }

    WebSocketRequest request_;
    tcp::resolver resolver_;
    websocket::stream<SessionStream> ws_;
    std::string incoming_;  // the message being read, while it is kept
    std::string spareIncoming_;  // a told message's buffer, for the next but one
    std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> incomingBuffer_;
    std::uint64_t incomingSize_ = 0;  // bytes of that message so far, kept or not
    Outbox outbox_;
    std::shared_ptr<const WebSocketTransport::EventCallback> callback_;
    std::unique_ptr<PathMonitor> pathMonitor_;  // while the connection is open
    std::optional<net::steady_timer> closeDeadline_;  // once the device's close frame came
    bool started_ = false;
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool released_ = false;
    bool endedInChild_ = false;
    // The process the session began in, and its socket, which stays there.
    const std::uint64_t forks_ = forkCount();
    ParentOnlySocket parentOnly_{[this] { return beast::get_lowest_layer(ws_).socket().native_handle(); }};
};

class BeastWebSocket final : public WebSocketTransport {
public:
    explicit BeastWebSocket(WebSocketRequest request)
        : session_(std::make_shared<Session>(mainQueue(), std::move(request))) {}
    ~BeastWebSocket() override { session_->release(); }

    void setEventCallback(EventCallback callback) override { session_->setCallback(std::move(callback)); }
    void connect() override { session_->connect(); }
    WriteOutcome write(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) override {
        return session_->write(frame, std::move(written), kind);
    }
    void close(std::uint16_t code) override { session_->close(code); }

private:
    std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<WebSocketTransport> makeBeastWebSocket(WebSocketRequest request) {
    return std::make_unique<BeastWebSocket>(std::move(request));
}

}  // namespace zelcora
