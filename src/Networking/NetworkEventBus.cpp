/*
 * Subscriptions map an (id, event) key to a shared handler. publish first gathers the handlers
 * whose event matches, then calls each one through EveryCall and rethrows the first exception once
 * all have run.
 */
#include "Networking/NetworkEventBus.hpp"

#include "Utilities/EveryCall.hpp"

#include <boost/container/small_vector.hpp>

namespace zelcora {

std::size_t NetworkEventBus::KeyHash::operator()(const NetworkEventKey& key) const {
    const std::size_t h = std::hash<std::string>{}(key.id);
    // Mixes the id hash with the event hash in the usual hash-combine way, so one id under
    // different events spreads over different buckets.
    return h ^ (std::hash<int>{}(static_cast<int>(key.event)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void NetworkEventBus::store(const std::vector<NetworkEvent>& events, const std::string& id,
                            const NetworkEventHandler& handler) {
    // One handler allocation is shared by all the given events. A later store replaces only the
    // keys it names.
    const auto shared = std::make_shared<const NetworkEventHandler>(handler);
    for (NetworkEvent event : events) table_[NetworkEventKey{id, event}] = shared;
}

void NetworkEventBus::remove(const std::string& id) {
    // Scans the whole table, so the cost grows with every subscription.
    std::erase_if(table_, [&id](const auto& entry) { return entry.first.id == id; });
}

void NetworkEventBus::publish(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                              const std::optional<LogoutReason>& logoutReason,
                              const std::optional<Metadata>& metadata) const {
    // A device, its session, user and terminal: a few subscribers at most.
    boost::container::small_vector<std::shared_ptr<const NetworkEventHandler>, 8> handlers;
    // The table is unordered, so the order in which subscribers are called is unspecified.
    for (const auto& [key, handler] : table_) {
        if (key.event == event) handlers.push_back(handler);
    }
    // Every subscriber hears it, whatever one before it throws.
    EveryCall calls;
    for (const auto& handler : handlers) calls([&] { (*handler)(disconnectionReason, logoutReason, metadata); });
    // Rethrows only after every handler has been called.
    calls.rethrow();
}

}  // namespace zelcora
