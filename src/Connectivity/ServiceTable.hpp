#pragma once

#include "Connectivity/ServiceRecords.hpp"

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zelcora {

// Where Avahi saw a service: an interface index and an IP protocol.
struct ServiceInstance {
    int interfaceIndex = 0;
    int protocol = 0;

    friend auto operator<=>(const ServiceInstance&, const ServiceInstance&) = default;
};

struct RemovedService {
    ServiceIdentity identity;
    // Avahi cannot resolve a service that has gone, so its address comes from
    // the last resolution made while it was there.
    std::optional<ServiceResolution> lastResolution;
};

// The services a browser has reported, free of any I/O: it turns Avahi's
// reports per interface and protocol into one found and one removed report per
// service, and keeps each present service's last resolution.
class ServiceTable {
public:
    // True when this is the first instance of the service: report it found.
    bool add(const ServiceIdentity& identity, ServiceInstance instance);

    // The service when this was its last instance: report it removed.
    std::optional<RemovedService> remove(const ServiceIdentity& identity, ServiceInstance instance);

    bool has(const ServiceIdentity& identity) const { return services_.contains(identity); }

    // Kept only while the service is present.
    void remember(const ServiceIdentity& identity, ServiceResolution resolution);

    // The daemon went away and took every instance with it: all services are
    // gone, each with its last resolution.
    std::vector<RemovedService> removeAll();

    void clear() { services_.clear(); }

private:
    struct Entry {
        std::set<ServiceInstance> instances;
        std::optional<ServiceResolution> lastResolution;
    };

    std::map<ServiceIdentity, Entry> services_;
};

}  // namespace zelcora
