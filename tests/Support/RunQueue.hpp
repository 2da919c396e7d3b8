#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace zelcora::testsupport {

// Runs `queue` until `done()` holds or `limit` has passed, and returns done().
// A deadline timer keeps the queue busy, so the wait neither spins nor sleeps
// and ends on time even when nothing else is pending.
template <class Predicate>
bool runUntil(boost::asio::io_context& queue, Predicate done, std::chrono::milliseconds limit) {
    bool expired = false;
    bool deadlineRan = false;
    boost::asio::steady_timer deadline(queue, limit);
    deadline.async_wait([&](const boost::system::error_code& error) {
        deadlineRan = true;
        if (!error) expired = true;
    });
    while (!done() && !expired) {
        queue.restart();
        queue.run_one();
    }
    // Let the cancelled deadline's handler run before its captures go away.
    deadline.cancel();
    while (!deadlineRan) {
        queue.restart();
        queue.run_one();
    }
    queue.restart();
    return done();
}

// Runs everything that becomes due on `queue` within `duration`.
inline void runFor(boost::asio::io_context& queue, std::chrono::milliseconds duration) {
    runUntil(queue, [] { return false; }, duration);
}

}  // namespace zelcora::testsupport
