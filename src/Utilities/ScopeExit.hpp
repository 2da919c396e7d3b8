#pragma once

#include <utility>

namespace zelcora {

// Runs `onExit` when the scope ends, however it ends. State that the SDK
// raises while it tells the application something is lowered this way: an
// application callback may throw through the SDK, and the SDK does not catch
// it, but it must not be left in the middle of telling for good.
template <class OnExit>
class ScopeExit {
public:
    explicit ScopeExit(OnExit onExit) : onExit_(std::move(onExit)) {}
    ~ScopeExit() { onExit_(); }

    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    OnExit onExit_;
};

}  // namespace zelcora
