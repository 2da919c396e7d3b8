/*
 * Keeps, per service identity, the set of interfaces and protocols it was seen on and its last
 * resolution; an entry lives only while that set has a member.
 */
#include "Connectivity/ServiceTable.hpp"

namespace zelcora {

bool ServiceTable::add(const ServiceIdentity& identity, ServiceInstance instance) {
    // A duplicate instance of a known service leaves the set as it is and is not reported new.
    const auto [entry, isNew] = services_.try_emplace(identity);
    entry->second.instances.insert(instance);
    return isNew;
}

std::optional<RemovedService> ServiceTable::remove(const ServiceIdentity& identity, ServiceInstance instance) {
    const auto entry = services_.find(identity);
    // An unknown service or instance is ignored, so a repeated removal reports nothing.
    if (entry == services_.end() || entry->second.instances.erase(instance) == 0) return std::nullopt;
    if (!entry->second.instances.empty()) return std::nullopt;
    RemovedService removed{entry->first, std::move(entry->second.lastResolution)};
    services_.erase(entry);
    return removed;
}

void ServiceTable::remember(const ServiceIdentity& identity, ServiceResolution resolution) {
    const auto entry = services_.find(identity);
    // A service that is already gone keeps nothing: its resolution is dropped.
    if (entry != services_.end()) entry->second.lastResolution = std::move(resolution);
}

std::vector<RemovedService> ServiceTable::removeAll() {
    std::vector<RemovedService> removed;
    removed.reserve(services_.size());
    for (auto& [identity, entry] : services_) removed.push_back({identity, std::move(entry.lastResolution)});
    services_.clear();
    return removed;
}

}  // namespace zelcora
