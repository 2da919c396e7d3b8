#pragma once

#include <zelcora/ZelcoraUser.hpp>

namespace zelcora {

// What only the SDK writes of a user.
template <>
struct internal::Access<ZelcoraUser> {
    // Ends the user's session: once logged out, a user stays so, and the SDK
    // never sets it back.
    static void markLoggedOut(ZelcoraUser& user) {
        user.isLoggedIn_ = false;
        user.sessionEnded_ = true;
    }
    // Whether the SDK ended the user's session; the device's logout message
    // alone only clears isLoggedIn.
    static bool hasSessionEnded(const ZelcoraUser& user) { return user.sessionEnded_; }
};

}  // namespace zelcora
