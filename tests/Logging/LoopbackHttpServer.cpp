#include "Logging/LoopbackHttpServer.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

namespace zelcora::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lowerCase(std::string text) {
    // The cast to unsigned char keeps negative char values out of std::tolower, which accepts only
    // unsigned char values or EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Strips spaces, tabs and carriage returns from both ends, e.g. " 12\r" becomes "12". A line made
// only of these characters becomes empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first line is split on whitespace into method and target, and the HTTP version is not read.
// Each later line with a colon becomes a header keyed by its lower-cased name with a trimmed
// value, and a repeated name keeps its last value. Lines without a colon, such as the closing
// blank line, are skipped.
RecordedRequest parseHead(const std::string& head) {
    RecordedRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream(line) >> request.method >> request.target;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    return request;
}

}  // namespace

// What a connection asks of its server.
struct LoopbackHttpServer::Hooks {
    std::function<void(RecordedRequest)> record;
    std::function<std::optional<std::string>()> response;  // none: do not answer
    std::function<void(std::shared_ptr<void>)> hold;  // keeps an unanswered connection open
};

namespace {

// Each asynchronous handler captures a shared_ptr to the connection, which keeps it and its socket
// alive until its last handler has run. It must therefore be created through make_shared before
// start() is called.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<const LoopbackHttpServer::Hooks> hooks)
        : socket_(std::move(socket)), hooks_(std::move(hooks)) {}

    void start() {
        auto self = shared_from_this();
        // async_read_until may read past the delimiter, so part of the body can already be in
        // buffer_. headLength counts up to and including the "\r\n\r\n".
        asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n",
                               [self](error_code ec, std::size_t headLength) {
                                   if (!ec) self->onHead(headLength);
                               });
    }

private:
    void onHead(std::size_t headLength) {
        request_ = parseHead(buffer_.substr(0, headLength));
        buffer_.erase(0, headLength);
        // With no Content-Length header the body is taken as empty.
        const auto length = request_.headers.count("content-length") ? std::stoul(request_.headers["content-length"]) : 0;
        // Only the bytes not yet buffered are read. For Content-Length 10 with 4 body bytes
        // already read, missing is 6; with all bytes read it is 0, and the read completes at once.
        const std::size_t missing = length > buffer_.size() ? length - buffer_.size() : 0;
        auto self = shared_from_this();
        asio::async_read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(missing),
                         [self](error_code ec, std::size_t) {
                             if (!ec) self->onBody();
                         });
    }

    void onBody() {
        request_.body = std::move(buffer_);
        hooks_->record(std::move(request_));
        auto response = hooks_->response();
        // Without a response the connection is stored in the server's held_ list, so it stays
        // open, unanswered and unclosed, for as long as the server lives.
        if (!response) return hooks_->hold(shared_from_this());
        // The response is kept in a member because the buffer must stay valid until async_write
        // completes.
        response_ = std::move(*response);
        auto self = shared_from_this();
        // The write's error is ignored, and both directions are shut down either way, which ends
        // the exchange after a single response.
        asio::async_write(socket_, asio::buffer(response_), [self](error_code, std::size_t) {
            error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    tcp::socket socket_;
    std::shared_ptr<const LoopbackHttpServer::Hooks> hooks_;
    std::string buffer_;
    RecordedRequest request_;
    std::string response_;
};

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(asio::io_context& io)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    auto hooks = std::make_shared<Hooks>();
    // The hooks capture this, so connection handlers record requests, take responses and hold
    // connections on this server's own members.
    hooks->record = [this](RecordedRequest r) { requests_.push_back(std::move(r)); };
    hooks->response = [this]() -> std::optional<std::string> {
        if (silent) return std::nullopt;
        return nextResponse();
    };
    hooks->hold = [this](std::shared_ptr<void> connection) { held_.push_back(std::move(connection)); };
    hooks_ = std::move(hooks);
    accept();
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::string LoopbackHttpServer::address(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces whatever is left of any earlier script instead of adding to it.
void LoopbackHttpServer::script(std::vector<unsigned> statuses) {
    script_.clear();
    for (unsigned status : statuses) script_.push_back(statusResponse(status));
}

std::string LoopbackHttpServer::statusResponse(unsigned status) {
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Takes scripted responses in order, then falls back to defaultStatus. For example, after
// script({500}) the first request gets a 500 and every later one gets a 200.
std::string LoopbackHttpServer::nextResponse() {
    if (script_.empty()) return statusResponse(defaultStatus);
    std::string response = std::move(script_.front());
    script_.pop_front();
    return response;
}

void LoopbackHttpServer::accept() {
    // The accept is re-armed after each success, so connections are taken one after another. On an
    // error, such as a closed acceptor, accepting stops.
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec) return;
        std::make_shared<Connection>(std::move(socket), hooks_)->start();
        accept();
    });
}

std::uint16_t unusedPort() {
    // Bound but not listening: a connection to it is refused.
    static asio::io_context io;
    // The static socket stays bound for the whole process, so the system cannot hand the same port
    // to another socket. Since it never listens, connections to that port are refused.
    static tcp::socket holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return holder.local_endpoint().port();
}

}  // namespace zelcora::testsupport
