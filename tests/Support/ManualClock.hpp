#pragma once

// Time that moves only when a test says so: the timers of a connection made
// with it fire, in order, inside advance(), so a time-out needs no waiting.

#include "Networking/Timers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zelcora::testsupport {

class ManualClock final : public TimerSource {
public:
    TimePoint now() const override { return now_; }

    std::unique_ptr<OneShotTimer> makeTimer() override {
        auto state = std::make_shared<Armed>();
        timers_.push_back(state);
        return std::make_unique<Timer>(std::move(state));
    }

    // Moves time on by `duration`, firing each timer that falls due on the
    // way at its own time, earliest first.
    void advance(std::chrono::steady_clock::duration duration) {
        const TimePoint until = now_ + duration;
        while (auto next = earliestDue(until)) {
            now_ = std::max(now_, next->at);
            next->active = false;
            auto fire = next->fire;
            fire();
        }
        now_ = until;
    }

private:
    struct Armed {
        bool active = false;
        TimePoint at{};
        std::function<void()> fire;
    };

    class Timer final : public OneShotTimer {
    public:
        explicit Timer(std::shared_ptr<Armed> state) : state_(std::move(state)) {}
        ~Timer() override { state_->active = false; }
        void arm(TimePoint at, std::function<void()> fire) override {
            state_->active = true;
            state_->at = at;
            state_->fire = std::move(fire);
        }
        void cancel() override { state_->active = false; }

    private:
        std::shared_ptr<Armed> state_;
    };

    std::shared_ptr<Armed> earliestDue(TimePoint until) {
        std::erase_if(timers_, [](const auto& t) { return t.use_count() == 1; });  // released timers
        std::shared_ptr<Armed> earliest;
        for (const auto& t : timers_) {
            if (t->active && t->at <= until && (!earliest || t->at < earliest->at)) earliest = t;
        }
        return earliest;
    }

    TimePoint now_ = TimePoint(std::chrono::hours(1));
    std::vector<std::shared_ptr<Armed>> timers_;
};

}  // namespace zelcora::testsupport
