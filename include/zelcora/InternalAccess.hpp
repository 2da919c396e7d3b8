#pragma once

// What only the SDK may change of its public objects (a terminal's connected
// flag, the session's user and terminal, the device's connection, ...) is
// reached through the specialisation of this type that each object befriends:
// `friend struct internal::Access<ZelcoraUser>;`. The SDK defines them in its
// sources; applications read the objects through their getters.

namespace zelcora::internal {

template <class T>
struct Access;

}  // namespace zelcora::internal
