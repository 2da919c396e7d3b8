#pragma once

#include "Authentication/SessionIdentity.hpp"

#include <zelcora/ZelcoraTerminal.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zelcora {

// What only the SDK writes of a terminal.
template <>
struct internal::Access<ZelcoraTerminal> {
    static void markDisconnected(ZelcoraTerminal& terminal) { terminal.isConnected_ = false; }
    // The login session the terminal joins as it is made.
    static void join(ZelcoraTerminal& terminal, std::shared_ptr<const SessionIdentity> session) {
        terminal.session_ = std::move(session);
    }
    // The session the requests of the terminal and its jobs belong to
    // (requestSessionOf).
    static std::optional<std::uint64_t> requestSession(const ZelcoraTerminal& terminal) {
        return requestSessionOf(terminal.session_);
    }
};

}  // namespace zelcora
