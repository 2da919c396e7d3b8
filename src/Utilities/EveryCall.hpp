#pragma once

#include <exception>
#include <utility>

namespace zelcora {

// Calls out to the application that must all happen, in order, however one
// of them ends. A payment's outcome and the answers owed beside it (the
// start's handler, each waiting cancel) are given even when a callback before
// them throws; the SDK does not swallow the exception: the first one thrown
// goes on to the application once every call has run (rethrow()).
class EveryCall {
public:
    EveryCall() = default;
    EveryCall(const EveryCall&) = delete;
    EveryCall& operator=(const EveryCall&) = delete;

    template <class Call>
    void operator()(Call&& call) {
        try {
            std::forward<Call>(call)();
        } catch (...) {
            if (!thrown_) thrown_ = std::current_exception();
        }
    }

    // Lets the first exception that a call threw go on, if any.
    void rethrow() {
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    }

private:
    std::exception_ptr thrown_;
};

}  // namespace zelcora
