/*
 * Provides the real clock and one-shot timers on the main queue, plus a seconds-to-duration
 * conversion. Each timer wraps an Asio steady_timer and a shared generation counter: arming or
 * cancelling bumps the counter, and a completed wait calls its callback only if the counter still
 * holds the value it was armed with.
 */
#include "Networking/Timers.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>

namespace zelcora {

namespace {

class MainQueueTimer final : public OneShotTimer {
public:
    void arm(TimePoint at, std::function<void()> fire) override {
        const std::uint64_t generation = ++*generation_;
        timer_.expires_at(at);
        // A wait that was already due when it was re-armed or cancelled still
        // completes; its generation tells it apart.
        timer_.async_wait([current = std::weak_ptr<std::uint64_t>(generation_), generation,
                           fire = std::move(fire)](const boost::system::error_code&) {
            // The lock fails once the timer is destroyed, so releasing the timer drops the pending
            // call.
            auto now = current.lock();
            if (now && *now == generation) fire();
        });
    }

    void cancel() override {
        ++*generation_;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_{mainQueue()};
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

class MainQueueTimers final : public TimerSource {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<OneShotTimer> makeTimer() override { return std::make_unique<MainQueueTimer>(); }
};

}  // namespace

TimerSource& mainQueueTimers() {
    static MainQueueTimers timers;
    return timers;
}

std::chrono::steady_clock::duration toDuration(double seconds) {
    // Written as a negated comparison so that NaN, zero and negatives all give zero.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    // About 3,153,600,000 seconds; a larger value such as 1e20 is clamped to this, so the integer
    // tick count cannot overflow.
    constexpr double maxSeconds = 100.0 * 365 * 24 * 3600;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, maxSeconds)));
}

}  // namespace zelcora
