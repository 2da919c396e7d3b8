#pragma once

#include <zelcora/LogoutReason.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelcora {

// A login session as the users and terminals that joined it know it. They
// hold it, so it lasts as long as they do, past the end of the session: a
// request of theirs carries their session while it lasts, and the current
// one once it has ended.
struct SessionIdentity {
    // What its requests carry to tell them from other sessions' (RequestTable).
    const std::uint64_t id = newId();
    // Why it ended, once it has; a session ends once.
    std::optional<LogoutReason> endedBy;

private:
    static std::uint64_t newId() {
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }
};

// The session that a request of a user or terminal that joined `joined`
// belongs to: that one while it lasts; none (the connection's current one)
// once it has ended, or when the object joined none.
inline std::optional<std::uint64_t> requestSessionOf(const std::shared_ptr<const SessionIdentity>& joined) {
    if (!joined || joined->endedBy) return std::nullopt;
    return joined->id;
}

}  // namespace zelcora
