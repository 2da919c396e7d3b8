#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the telemetry clients' tests: it
// records every request and answers with scripted status codes or raw
// response bytes. It runs on the test's io_context, which the test drives
// with `runUntil`.

#include "Support/RunQueue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelcora::testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(boost::asio::io_context& io);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string address(const std::string& path = "") const;

    // The statuses of the next responses, in order; then `defaultStatus`.
    void script(std::vector<unsigned> statuses);
    // The bytes of the next responses, written as they are; an empty one
    // closes the connection without an answer.
    void scriptRaw(std::vector<std::string> responses) { script_.assign(responses.begin(), responses.end()); }
    // A response with no body.
    static std::string statusResponse(unsigned status);
    unsigned defaultStatus = 200;
    // Read requests but never answer them.
    bool silent = false;

    const std::vector<RecordedRequest>& requests() const { return requests_; }

    struct Hooks;

private:
    void accept();
    std::string nextResponse();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::deque<std::string> script_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::shared_ptr<void>> held_;
    std::shared_ptr<const Hooks> hooks_;
};

// A loopback port on which nothing listens.
std::uint16_t unusedPort();

}  // namespace zelcora::testsupport
