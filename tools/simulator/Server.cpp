// The simulator's only Beast translation unit.
#include "simulator/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <map>
#include <utility>

namespace zelcora::simulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Serves one accepted TCP connection. It reads the HTTP upgrade request, lets ServerEvents choose
// the handshake mode and, once accepted, reads frames in a loop, executing the Plan that onFrame
// returns for each. Outgoing frames and the close share one queue, written one at a time. Pending
// handlers hold a shared_ptr that keeps the session alive; timers hold only a weak one.
class Session : public std::enable_shared_from_this<Session> {
public:
    // executor_ is read from the socket before the socket is moved into stream_, which works
    // because executor_ is declared, and so initialized, first.
    Session(tcp::socket socket, std::size_t index, ServerEvents& events)
        : executor_(socket.get_executor()), stream_(std::move(socket)), index_(index), events_(events) {}

    void start() {
        http::async_read(stream_, buffer_, request_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
    }

    void send(wire::OutgoingFrame frame, Server::Done done) {
        enqueue({std::move(frame), false, std::move(done)});
    }

    // The close joins the same queue, so frames already waiting go out before it.
    void close(Server::Done done) {
        enqueue({{}, true, std::move(done)});
    }

    // Zero linger makes close() reset the connection instead of closing it gracefully. Because
    // accepting moves stream_ into ws_, the socket is taken from whichever one owns it. drop()
    // does not report the end itself; errors are ignored.
    void drop() {
        error_code ec;
        auto& socket = ws_ ? beast::get_lowest_layer(*ws_).socket() : stream_.socket();
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        state_ = State::ended;
    }

    // A plan's now frames go out at once. Its later frames wait for releaseHeld when held is set,
    // and otherwise for the delay. A plan with nothing for later is not kept, even when held.
    void execute(Plan plan) {
        for (auto& frame : plan.now) {
            send(std::move(frame), {});
        }
        if (plan.later.empty()) {
            return;
        }
        if (plan.held) {
            held_.push_back(std::move(plan));
            return;
        }
        schedule(std::move(plan));
    }

    void releaseHeld() {
        // held_ is emptied before scheduling, so a second call does nothing until new plans are
        // held.
        for (auto& plan : std::exchange(held_, {})) {
            schedule(std::move(plan));
        }
    }

private:
    // Sends what a plan keeps for later, after its delay.
    void schedule(Plan plan) {
        // A zero or negative delay sends at once, without a timer.
        if (plan.delay.count() <= 0) {
            deliver(std::move(plan.later), plan.deferred);
            return;
        }
        // The handler's own capture keeps the timer alive. Through the weak pointer, frames for a
        // session that has gone are dropped, and a failed wait drops them too.
        auto timer = std::make_shared<asio::steady_timer>(executor_, plan.delay);
        timer->async_wait([weak = weak_from_this(), timer, frames = std::move(plan.later),
                           deferred = std::move(plan.deferred)](error_code ec) mutable {
            if (auto self = weak.lock(); self && !ec) {
                self->deliver(std::move(frames), deferred);
            }
        });
    }

    void deliver(std::vector<wire::OutgoingFrame> frames, const std::shared_ptr<Deferred>& deferred) {
        // A withdrawn Deferred drops all the frames unsent; otherwise sent is set before the
        // frames are queued.
        if (deferred) {
            if (deferred->withdrawn) {
                return;
            }
            deferred->sent = true;
        }
        for (auto& frame : frames) {
            send(std::move(frame), {});
        }
    }

    // One queue entry: a frame to write or, with isClose set, a close. done, when set, gets true
    // or false once the entry's fate is known.
    struct Outgoing {
        wire::OutgoingFrame frame;
        bool isClose = false;
        Server::Done done;
    };

    void onRequest(error_code ec) {
        if (ec) {
            ended(std::nullopt);
            return;
        }
        // The header is passed only when present, so an empty x-device-info differs from none.
        std::optional<std::string> deviceInfo;
        if (auto it = request_.find("x-device-info"); it != request_.end()) {
            deviceInfo = std::string(it->value());
        }
        auto mode = events_.onUpgrade(index_, std::move(deviceInfo), std::string(request_.target()));
        // Stall and reset win over everything. A request that is not a WebSocket upgrade gets 400
        // even in accept mode, while refuse mode gets 403.
        if (mode == HandshakeMode::stall) {
            stall();
        } else if (mode == HandshakeMode::reset) {
            drop();
            ended(std::nullopt);
        } else if (mode == HandshakeMode::refuse || !websocket::is_upgrade(request_)) {
            refuse(mode == HandshakeMode::refuse ? http::status::forbidden : http::status::bad_request);
        } else {
            // From here on only ws_ owns the socket. The accepting state lets send and close queue
            // entries until the handshake completes.
            ws_.emplace(std::move(stream_));
            state_ = State::accepting;
            ws_->async_accept(request_, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
        }
    }

    // Holds the connection without answering, reading only to learn when the
    // client gives up.
    void stall() {
        // scratch_ only absorbs whatever the client sends. Any error, including the client closing
        // the socket, ends the connection.
        stream_.socket().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                self->ended(std::nullopt);
            } else {
                self->stall();
            }
        });
    }

    void refuse(http::status status) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->set(http::field::content_type, "text/plain");
        response->keep_alive(false);
        response->body() = "The device refused the connection.";
        response->prepare_payload();
        // response is captured so it outlives the asynchronous write. Write errors are ignored
        // because the socket is shut down and closed either way.
        http::async_write(stream_, *response, [self = shared_from_this(), response](error_code, std::size_t) {
            error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.socket().close(ignored);
            self->ended(std::nullopt);
        });
    }

    // On failure, entries queued while accepting get done(false). On success the read loop starts
    // and the queue built up during the handshake is flushed.
    void onAccept(error_code ec) {
        if (ec) {
            state_ = State::ended;
            failQueue();
            ended(std::nullopt);
            return;
        }
        state_ = State::open;
        read();
        if (!queue_.empty()) {
            writeNext();
        }
    }

    void read() {
        ws_->async_read(readBuffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec) {
            state_ = State::ended;
            std::optional<std::uint16_t> code;
            // A close code is reported only when the client's close frame ended the read; other
            // errors report none.
            if (ec == websocket::error::closed) {
                code = static_cast<std::uint16_t>(ws_->reason().code);
            }
            failQueue();
            ended(code);
            return;
        }
        auto text = beast::buffers_to_string(readBuffer_.data());
        // Consuming the whole buffer keeps the next read from starting with leftover bytes.
        readBuffer_.consume(readBuffer_.size());
        execute(events_.onFrame(index_, std::move(text), ws_->got_binary()));
        read();
    }

    // Frames sent while the handshake is still being answered wait for it.
    void enqueue(Outgoing item) {
        // Entries come before the upgrade is decided or after the connection ended are answered
        // false at once, never queued.
        if (state_ != State::accepting && state_ != State::open) {
            if (item.done) {
                item.done(false);
            }
            return;
        }
        queue_.push_back(std::move(item));
        // Only one write runs at a time; onWrite starts the next one.
        if (state_ == State::open && !writing_) {
            writeNext();
        }
    }

    void writeNext() {
        writing_ = true;
        // The entry stays at the front until onWrite pops it, which is how failQueue knows which
        // entry is in flight.
        auto& item = queue_.front();
        auto onWritten = [self = shared_from_this()](error_code ec, auto&&...) { self->onWrite(ec); };
        if (item.isClose) {
            // The close ends only when the phone answers it, which a test
            // blocked in this call could not do: report it as sent now.
            ws_->async_close(websocket::close_code::normal, onWritten);
            if (auto done = std::exchange(item.done, nullptr)) {
                done(true);
            }
            return;
        }
        // The binary flag is set per frame, just before that frame's write.
        ws_->binary(item.frame.binary);
        ws_->async_write(asio::buffer(item.frame.bytes), onWritten);
    }

    void onWrite(error_code ec) {
        writing_ = false;
        // A write error or a sent close ends the session and fails everything still queued behind
        // it.
        auto item = std::move(queue_.front());
        queue_.pop_front();
        if (item.done) {
            item.done(!ec);
        }
        if (ec || item.isClose) {
            // Nothing more may be written once the close frame went out.
            state_ = State::ended;
            failQueue();
            return;
        }
        if (!queue_.empty()) {
            writeNext();
        }
    }

    void failQueue() {
        // A write in flight is answered by its own completion.
        const std::size_t keep = writing_ ? 1 : 0;
        while (queue_.size() > keep) {
            auto item = std::move(queue_.back());
            queue_.pop_back();
            if (item.done) {
                item.done(false);
            }
        }
    }

    // Stall, refuse, reset, failed accepts and read errors can each reach here, so the flag keeps
    // onEnded to one call per connection.
    void ended(std::optional<std::uint16_t> closeCode) {
        if (!hasEnded_) {
            hasEnded_ = true;
            events_.onEnded(index_, closeCode);
        }
    }

    asio::any_io_executor executor_;
    beast::tcp_stream stream_;
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer readBuffer_;
    http::request<http::string_body> request_;
    std::array<char, 512> scratch_{};
    std::deque<Outgoing> queue_;
    std::vector<Plan> held_;
    std::size_t index_;
    ServerEvents& events_;
    // handshake until onRequest decides, accepting while the upgrade answer goes out, open once
    // accepted, ended after any error, a drop or a sent close.
    enum class State { handshake, accepting, open, ended };
    State state_ = State::handshake;
    bool writing_ = false;
    bool hasEnded_ = false;
};

}  // namespace

// Owns the acceptor and maps each connection index to a weak session pointer. Sessions keep
// themselves alive through their pending handlers, so the map never extends their life, and find()
// returns null once one has gone. Entries are never erased.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& context, ServerEvents& events) : acceptor(context), events(events) {}

    void accept() {
        acceptor.async_accept([weak = weak_from_this()](error_code ec, tcp::socket socket) {
            auto self = weak.lock();
            // operation_aborted means the acceptor was closed, so the loop stops; any other error
            // skips that client but keeps accepting.
            if (!self || ec == asio::error::operation_aborted) {
                return;
            }
            if (!ec) {
                // Small frames go out at once, as a device's do, rather than
                // waiting on the phone's delayed acknowledgement.
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                // ServerEvents hands out the index. The session is recorded before start, so send
                // and close can reach it at once.
                auto index = self->events.onAccepted();
                auto session = std::make_shared<Session>(std::move(socket), index, self->events);
                self->sessions[index] = session;
                session->start();
            }
            self->accept();
        });
    }

    std::shared_ptr<Session> find(std::size_t connection) {
        auto it = sessions.find(connection);
        return it == sessions.end() ? nullptr : it->second.lock();
    }

    tcp::acceptor acceptor;
    ServerEvents& events;
    std::map<std::size_t, std::weak_ptr<Session>> sessions;
};

Server::Server(asio::io_context& context, const std::string& address, std::uint16_t port, ServerEvents& events)
    : impl_(std::make_shared<Impl>(context, events)) {
    // make_address throws on an address it cannot parse, and open, bind and listen throw on
    // failure, so a constructed Server is listening.
    tcp::endpoint endpoint{asio::ip::make_address(address), port};
    impl_->acceptor.open(endpoint.protocol());
    // Lets the simulator bind a port that still has connections lingering from an earlier run.
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->accept();
}

// Closing the acceptor aborts the pending accept, whose handler then returns. Each live session is
// reset without a close handshake.
Server::~Server() {
    error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& entry : impl_->sessions) {
        if (auto session = entry.second.lock()) {
            session->drop();
        }
    }
}

std::uint16_t Server::port() const {
    // Reports the bound port, which is how a caller learns the port chosen when constructed with
    // port 0.
    return impl_->acceptor.local_endpoint().port();
}

// An unknown or ended connection gets done(false) at once instead of a queued entry.
void Server::send(std::size_t connection, wire::OutgoingFrame frame, Done done) {
    if (auto session = impl_->find(connection)) {
        session->send(std::move(frame), std::move(done));
    } else if (done) {
        done(false);
    }
}

void Server::close(std::size_t connection, Done done) {
    if (auto session = impl_->find(connection)) {
        session->close(std::move(done));
    } else if (done) {
        done(false);
    }
}

// Releases the held plans of every live connection, not just one.
void Server::releaseHeld() {
    for (auto& entry : impl_->sessions) {
        if (auto session = entry.second.lock()) {
            session->releaseHeld();
        }
    }
}

// Returns whether a live session was found and reset.
bool Server::drop(std::size_t connection) {
    auto session = impl_->find(connection);
    if (session) {
        session->drop();
    }
    return session != nullptr;
}

}  // namespace zelcora::simulator
