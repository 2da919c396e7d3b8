/*
 * Converts the first resolved address to address text and port; an empty resolution gives none.
 */
#include "Connectivity/ResolvedAddress.hpp"

namespace zelcora {

std::optional<IpAndPort> resolvedAddress(const ServiceResolution& resolution) {
    if (resolution.addresses.empty()) return std::nullopt;
    const SocketAddress& first = resolution.addresses.front();
    return socketAddress(reinterpret_cast<const sockaddr*>(&first.storage), first.length);
}

}  // namespace zelcora
