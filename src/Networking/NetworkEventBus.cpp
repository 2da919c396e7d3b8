#include "Networking/NetworkEventBus.hpp"

#include "Utilities/EveryCall.hpp"

namespace zelcora {

std::size_t NetworkEventBus::KeyHash::operator()(const NetworkEventKey& key) const {
    const std::size_t h = std::hash<std::string>{}(key.id);
    return h ^ (std::hash<int>{}(static_cast<int>(key.event)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void NetworkEventBus::store(const std::vector<NetworkEvent>& events, const std::string& id,
                            const NetworkEventHandler& handler) {
    const auto shared = std::make_shared<const NetworkEventHandler>(handler);
    for (NetworkEvent event : events) table_[NetworkEventKey{id, event}] = shared;
    byEvent_ = {};
}

void NetworkEventBus::remove(const std::string& id) {
    std::erase_if(table_, [&id](const auto& entry) { return entry.first.id == id; });
    byEvent_ = {};
}

const NetworkEventBus::Handlers& NetworkEventBus::subscribersOf(NetworkEvent event) const {
    auto& gathered = byEvent_[static_cast<std::size_t>(event)];
    if (!gathered) {
        gathered.emplace();
        for (const auto& [key, handler] : table_) {
            if (key.event == event) gathered->push_back(handler);
        }
    }
    return *gathered;
}

void NetworkEventBus::publish(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                              const std::optional<LogoutReason>& logoutReason,
                              const std::optional<Metadata>& metadata) const {
    // A device, its session, user and terminal: a few subscribers at most.
    // Copied: a subscriber may change the table while the others run.
    const Handlers handlers = subscribersOf(event);
    // Every subscriber hears it, whatever one before it throws.
    EveryCall calls;
    for (const auto& handler : handlers) calls([&] { (*handler)(disconnectionReason, logoutReason, metadata); });
    calls.rethrow();
}

}  // namespace zelcora
