#pragma once

// The one way tests drive an io_context: run it until something holds, with
// a deadline, or run what is ready now. Nothing sleeps.

#include <zelcora/MainQueue.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace zelcora::testsupport {

// How long a test waits for what should come at once over loopback.
inline constexpr std::chrono::milliseconds bound{5000};

// Runs `queue` until `done()` holds or `limit` has passed, and returns done().
// A deadline timer keeps the queue busy, so the wait neither spins nor sleeps
// and ends on time even when nothing else is pending; it looks at `done()`
// after every handler and at least every few milliseconds, for work that
// another thread finishes.
template <class Predicate>
bool runUntil(boost::asio::io_context& queue, Predicate done, std::chrono::milliseconds limit = bound) {
    bool expired = false;
    bool deadlineRan = false;
    boost::asio::steady_timer deadline(queue, limit);
    deadline.async_wait([&](const boost::system::error_code& error) {
        deadlineRan = true;
        if (!error) expired = true;
    });
    while (!done() && !expired) {
        queue.restart();
        queue.run_one_for(std::chrono::milliseconds(5));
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

// The same on the SDK's main queue.
template <class Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds limit = bound) {
    return runUntil(mainQueue(), std::move(done), limit);
}

// Connects `target` (a device or a connection object) on the main queue and
// tells whether it stands. An answer after the wait reaches nobody.
template <class Target>
bool connectAndWait(Target& target, double timeout = 2.0) {
    auto answer = std::make_shared<std::optional<bool>>();
    target.connect(timeout, [answer](bool ok) { *answer = ok; });
    return runUntil([&] { return answer->has_value(); }) && **answer;
}

// Runs everything that becomes due on `queue` within `duration`.
inline void runFor(boost::asio::io_context& queue, std::chrono::milliseconds duration) {
    runUntil(queue, [] { return false; }, duration);
}

// Runs the main queue until `done()` holds or `limit` has passed, as an
// application does that catches what its callbacks throw around its loop and
// goes on: each `Exception` that comes out of the queue is counted in
// `caught`. (runUntil's deadline timer would not outlive such an exception.)
template <class Exception, class Predicate>
bool runCatching(Predicate done, int& caught, std::chrono::milliseconds limit = bound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        try {
            mainQueue().restart();
            mainQueue().run_one_for(std::chrono::milliseconds(5));
        } catch (const Exception&) {
            ++caught;
        }
    }
    mainQueue().restart();
    return done();
}

// Runs what the main queue holds ready now (queued subscriptions, posted
// answers), without waiting for anything.
inline void drain() {
    mainQueue().restart();
    mainQueue().poll();
}

}  // namespace zelcora::testsupport
