#pragma once

// What the uploader's tests and its clients' tests share: a policy that
// retries at once, and a shutdown that the test serves while it flushes.

#include "Logging/Uploader.hpp"
#include "Support/RunQueue.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>

namespace zelcora::testsupport {

// Only full batches go, unless a test says otherwise; retries come at once.
inline UploadPolicy quickUploadPolicy(std::size_t batchSize) {
    using namespace std::chrono_literals;
    UploadPolicy policy;
    policy.batchSize = batchSize;
    policy.flushInterval = 1h;
    policy.requestTimeout = 5s;
    policy.firstRetryDelay = 5ms;
    policy.longestRetryDelay = 20ms;
    policy.maxAttempts = 3;
    policy.shutdownBudget = 5s;
    return policy;
}

// The final flush blocks its caller: runs it on another thread and serves
// `io` until it is done.
inline bool shutdownWhileServing(boost::asio::io_context& io, const std::function<void()>& shutdown) {
    auto done = std::async(std::launch::async, shutdown);
    return runUntil(io, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

}  // namespace zelcora::testsupport
