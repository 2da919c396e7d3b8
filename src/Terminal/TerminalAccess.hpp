#pragma once

#include <zelcora/ZelcoraTerminal.hpp>

namespace zelcora {

// What only the SDK writes of a terminal.
template <>
struct internal::Access<ZelcoraTerminal> {
    static void markDisconnected(ZelcoraTerminal& terminal) { terminal.isConnected_ = false; }
};

}  // namespace zelcora
