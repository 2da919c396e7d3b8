#pragma once

#include "Authentication/SessionIdentity.hpp"

#include <zelcora/ZelcoraUser.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zelcora {

// What only the SDK writes of a user.
template <>
struct internal::Access<ZelcoraUser> {
    // Once logged out, a user stays so: the SDK never sets it back.
    static void markLoggedOut(ZelcoraUser& user) { user.isLoggedIn_ = false; }
    // The login session the user joins as it is made.
    static void join(ZelcoraUser& user, std::shared_ptr<const SessionIdentity> session) {
        user.session_ = std::move(session);
    }
    // The session the user's requests belong to (requestSessionOf).
    static std::optional<std::uint64_t> requestSession(const ZelcoraUser& user) {
        return requestSessionOf(user.session_);
    }
};

}  // namespace zelcora
