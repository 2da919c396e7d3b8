#pragma once

#include <utility>

namespace zelcora {

// Calls an application callback or completion handler, if one is set. The
// call goes to a copy, so the callback may clear or replace itself, or drop
// the last reference to whatever holds it, while it runs. The SDK object that
// calls holds a strong reference to itself across the call for the same
// reason.
template <class Callback, class... Args>
void callBack(const Callback& callback, Args&&... args) {
    if (!callback) return;
    Callback copy = callback;
    copy(std::forward<Args>(args)...);
}

}  // namespace zelcora
