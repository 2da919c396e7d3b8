#pragma once

#include <zelcora/ZelcoraUser.hpp>

namespace zelcora {

// What only the SDK writes of a user.
template <>
struct internal::Access<ZelcoraUser> {
    // Once logged out, a user stays so: the SDK never sets it back.
    static void markLoggedOut(ZelcoraUser& user) { user.isLoggedIn_ = false; }
};

}  // namespace zelcora
