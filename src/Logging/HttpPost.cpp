/*
 * Sends one HTTP/1.1 POST per call on a fresh connection and reports the final status or the
 * failure once, through a callback. post picks a plain or TLS stream and creates a PostSession.
 * The session is owned only by the shared_ptr copies that its pending handlers hold. start builds
 * the request and then drives a chain of handlers: resolve, connect, TLS handshake for secure
 * posts, write, then read the response head. A steady_timer runs alongside the chain; when it
 * fires it cancels resolving and closes the socket, so the pending step fails and finish reports
 * timed_out. The TLS context is built once per poster and shared by every secure session.
 */
#include "Logging/HttpPost.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace zelcora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Client settings for every secure post: certificates come from the system's default store, the
// peer must present a valid chain, and nothing older than TLS 1.2 is negotiated.
struct HttpPoster::TlsContext {
    ssl::context context{ssl::context::tls_client};

    TlsContext() {
        context.set_default_verify_paths();
        context.set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    }
};

namespace {

// Builds the Host header value. A colon can only come from an IPv6 literal, because the host is
// kept without brackets. The port is dropped when it is the scheme's default: host "::1", port
// "8080", plain gives "[::1]:8080", while host "a.test", port "443", secure gives "a.test".
std::string hostField(const HttpEndpoint& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    const bool defaultPort = endpoint.port == (endpoint.secure ? "443" : "80");
    return defaultPort ? host : host + ":" + endpoint.port;
}

// resolve, connect, (TLS handshake), write, read the head of the final
// response, close; a deadline timer bounds the whole chain and every step
// returns early on failure. Only the final status counts: interim (1xx)
// responses are skipped, and no body is read, whatever its size.
template <class Stream>
class PostSession : public std::enable_shared_from_this<PostSession<Stream>> {
public:
    // Any stream type other than the plain tcp_stream is taken to be the TLS one.
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // `owner` keeps alive what the stream refers to (the TLS context).
    template <class... StreamArgs>
    PostSession(asio::io_context& io, std::function<void(HttpOutcome)> done, std::shared_ptr<const void> owner,
                StreamArgs&&... streamArgs)
        : owner_(std::move(owner)),
          resolver_(io),
          stream_(std::forward<StreamArgs>(streamArgs)...),
          deadline_(io),
          done_(std::move(done)) {}

    void start(const HttpEndpoint& endpoint, const std::vector<HttpHeader>& headers, std::string body,
               std::chrono::milliseconds timeout) {
        // An empty target becomes "/"; 11 selects HTTP/1.1.
        request_ = {http::verb::post, endpoint.target.empty() ? "/" : endpoint.target, 11};
        request_.set(http::field::host, hostField(endpoint));
        request_.set(http::field::user_agent, "ZelcoraLinkCore");
        request_.set(http::field::content_type, "application/json");
        // The caller's headers are set after the defaults, so they can replace Host, User-Agent or
        // Content-Type.
        for (const auto& [name, value] : headers) request_.set(name, value);
        // The connection is closed after this one exchange and is never reused.
        request_.keep_alive(false);
        request_.body() = std::move(body);
        // Sets Content-Length from the body that was just moved in.
        request_.prepare_payload();

        if constexpr (isTls) {
            // SNI, and the certificate must name the host we asked for.
            SSL_set_tlsext_host_name(stream_.native_handle(), endpoint.host.c_str());
            stream_.set_verify_callback(ssl::host_name_verification(endpoint.host));
        }

        // Each handler holds a copy of self, so the session lives until the last pending handler
        // has run, even if the poster is gone.
        auto self = this->shared_from_this();
        deadline_.expires_after(timeout);
        deadline_.async_wait([self](error_code ec) {
            // An error here means finish cancelled the timer, so the exchange ended in time and
            // nothing is marked.
            if (ec) return;
            self->timedOut_ = true;
            self->resolver_.cancel();
            // Closing the socket makes whichever connect, handshake, write or read is pending
            // complete with an error, and that error reaches finish.
            beast::get_lowest_layer(self->stream_).close();
        });
        resolver_.async_resolve(endpoint.host, endpoint.port,
                                [self](error_code ec, tcp::resolver::results_type results) {
                                    self->onResolve(ec, std::move(results));
                                });
    }

private:
    void onResolve(error_code ec, tcp::resolver::results_type results) {
        if (ec) return finish(ec);
        auto self = this->shared_from_this();
        beast::get_lowest_layer(stream_).async_connect(
            results, [self](error_code ec, const tcp::endpoint&) { self->onConnect(ec); });
    }

    void onConnect(error_code ec) {
        if (ec) return finish(ec);
        if constexpr (isTls) {
            auto self = this->shared_from_this();
            stream_.async_handshake(ssl::stream_base::client, [self](error_code ec) { self->onHandshake(ec); });
        } else {
            write();
        }
    }

    void onHandshake(error_code ec) {
        if (ec) return finish(ec);
        write();
    }

    void write() {
        auto self = this->shared_from_this();
        http::async_write(stream_, request_, [self](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(error_code ec) {
        if (ec) return finish(ec);
        readHead();
    }

    // A parser reads one message: each response gets a fresh one, and the
    // buffer keeps what came after the last.
    void readHead() {
        // Replaces any parser left from an interim response; the buffer keeps bytes already read
        // past that response.
        parser_.emplace();
        auto self = this->shared_from_this();
        http::async_read_header(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(error_code ec) {
        if (ec) return finish(ec);
        const unsigned status = parser_->get().result_int();
        // A 100 Continue or other 1xx head is skipped and the next head is awaited, still under
        // the same deadline.
        if (status >= 100 && status < 200) return readHead();
        finish({}, status);
    }

    void finish(error_code ec, unsigned status = 0) {
        // Cancelling makes the timer handler see an error, so a late timeout cannot close a
        // session that already finished.
        deadline_.cancel();
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
        // A status that came before the deadline stands.
        if (timedOut_ && status == 0) ec = asio::error::timed_out;
        // exchange clears done_ before the call, so a second finish from another failing step
        // calls nothing.
        if (auto done = std::exchange(done_, nullptr)) done(HttpOutcome{ec, status});
    }

    std::shared_ptr<const void> owner_;
    tcp::resolver resolver_;
    Stream stream_;
    asio::steady_timer deadline_;
    std::function<void(HttpOutcome)> done_;
    http::request<http::string_body> request_;
    beast::flat_buffer buffer_;
    // Kept optional so each response head gets a parser of its own.
    std::optional<http::response_parser<http::empty_body>> parser_;
    // Set only by the timer handler; finish reads it to turn a failure caused by the close into
    // timed_out.
    bool timedOut_ = false;
};

}  // namespace

HttpPoster::HttpPoster(asio::io_context& io) : io_(io) {}

HttpPoster::~HttpPoster() = default;

void HttpPoster::post(const HttpEndpoint& endpoint, const std::vector<HttpHeader>& headers, std::string body,
                      std::chrono::milliseconds timeout, std::function<void(HttpOutcome)> done) {
    if (endpoint.secure) {
        if (!tls_) tls_ = std::make_shared<TlsContext>();
        using Session = PostSession<beast::ssl_stream<beast::tcp_stream>>;
        // The session may outlive this poster in the io_context's queue.
        std::make_shared<Session>(io_, std::move(done), tls_, io_, tls_->context)
            ->start(endpoint, headers, std::move(body), timeout);
    } else {
        using Session = PostSession<beast::tcp_stream>;
        // A plain stream refers to nothing outside the session, so it needs no owner.
        std::make_shared<Session>(io_, std::move(done), nullptr, io_)
            ->start(endpoint, headers, std::move(body), timeout);
    }
}

}  // namespace zelcora
