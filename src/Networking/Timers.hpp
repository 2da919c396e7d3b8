#pragma once

// Where the connection object's time comes from: the steady clock and
// one-shot timers on the main queue. Tests put a clock they move by hand in
// its place, so a time-out needs no real waiting.

#include <chrono>
#include <functional>
#include <memory>

namespace zelcora {

using TimePoint = std::chrono::steady_clock::time_point;

class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Calls `fire` once at `at`, from the main queue. Arming again, cancelling
    // or releasing the timer drops a call that has not happened yet.
    virtual void arm(TimePoint at, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
};

class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual TimePoint now() const = 0;
    virtual std::unique_ptr<OneShotTimer> makeTimer() = 0;
};

// The steady clock and timers on the main queue.
TimerSource& mainQueueTimers();

// Seconds as a clock duration. Negative and NaN time-outs are due at once,
// absurd ones at the far end of time, rather than overflowing the clock.
std::chrono::steady_clock::duration toDuration(double seconds);

}  // namespace zelcora
