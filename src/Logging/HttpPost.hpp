#pragma once

// One HTTP POST on a connection of its own, for the telemetry clients: TLS
// with the system's certificate store and host-name checks, or plain HTTP
// where the address allowed it (a loopback host).

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zelcora {

struct HttpEndpoint {
    bool secure = true;
    std::string host;    // a name or an address, without brackets
    std::string port;    // a number
    std::string target;  // the path to post to
};

using HttpHeader = std::pair<std::string, std::string>;

struct HttpOutcome {
    boost::system::error_code error;  // set when no response came; status is 0 then
    unsigned status = 0;
};

class HttpPoster {
public:
    explicit HttpPoster(boost::asio::io_context& io);
    ~HttpPoster();

    // `done` runs once on the io_context with the response's status or the
    // failure; the whole exchange ends after `timeout`.
    void post(const HttpEndpoint& endpoint, const std::vector<HttpHeader>& headers, std::string body,
              std::chrono::milliseconds timeout, std::function<void(HttpOutcome)> done);

private:
    struct TlsContext;

    boost::asio::io_context& io_;
    std::shared_ptr<TlsContext> tls_;  // made on the first secure post
};

}  // namespace zelcora
