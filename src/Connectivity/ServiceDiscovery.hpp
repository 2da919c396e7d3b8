#pragma once

// DNS-SD discovery on Linux through the Avahi daemon: the browser that
// searches for a service type in a domain, and the services it reports, which
// resolve to their addresses. Both live on the main queue; Avahi itself runs
// on a thread of the browser's own (AvahiSearch).

#include "Connectivity/ServiceRecords.hpp"
#include "Connectivity/ServiceTable.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelcora {

class AvahiSearch;
class ServiceBrowser;

// A service that a browser reported found or removed: what a device keeps and
// resolves. Releasing it ends its resolution.
class DiscoveredService {
public:
    using ResolveHandler = std::function<void(const ResolveResult&)>;

    ~DiscoveredService();
    DiscoveredService(const DiscoveredService&) = delete;
    DiscoveredService& operator=(const DiscoveredService&) = delete;

    const ServiceIdentity& identity() const noexcept { return identity_; }

    // Resolves the service with no time limit and goes on watching it. The
    // handler runs on the main queue with the first result, and again each
    // time the service comes to resolve to other addresses; a failure ends
    // the resolution. When the browser reports the service removed, a
    // resolution that had answered ends without a word, and one that had not
    // waits for the service to be found again. A service reported removed can
    // no longer be asked; it answers once, from its last resolution made
    // while it was present, or fails when it had none. A new call replaces
    // the running one. Nothing is answered once the browser is released or
    // stopped.
    void resolve(ResolveHandler handler);

    // Ends the running resolution.
    void stop();

private:
    friend class ServiceBrowser;
    struct Resolution;

    DiscoveredService(ServiceIdentity identity, std::weak_ptr<ServiceBrowser> browser, std::uint64_t run,
                      std::optional<RemovedService> removal);

    ServiceIdentity identity_;
    std::weak_ptr<ServiceBrowser> browser_;
    std::uint64_t run_;                      // the browser's run that reported it
    std::optional<RemovedService> removal_;  // set for a removed service
    std::shared_ptr<Resolution> resolution_;
};

// Browses one service type in one domain and reports each service once when
// it is found and once when it is removed, whatever the interfaces and
// protocols Avahi sees it on.
//
// The Avahi client is made when browsing starts and browses once the daemon
// reports that it runs. When the daemon goes away every service is reported
// removed; the browser waits for the daemon and browses again when it comes
// back. Without a daemon (or a system bus), or with one that does not answer,
// it writes one console line, reports nothing and tries again now and then;
// nothing else depends on it, and nothing of it ever waits for the daemon on
// the main queue.
//
// Reports run on the main queue, outside Avahi's callbacks, and only while
// this object exists and browses: releasing it stops every report. In a
// forked child, what browsed at the fork reports nothing more (its thread and
// its link to the daemon stayed with the parent); started again there, the
// browser browses on its own.
class ServiceBrowser : public std::enable_shared_from_this<ServiceBrowser> {
public:
    using ServiceHandler = std::function<void(const std::shared_ptr<DiscoveredService>&)>;

    struct Handlers {
        ServiceHandler found;
        ServiceHandler removed;
    };

    static std::shared_ptr<ServiceBrowser> create();
    ~ServiceBrowser();
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    // Starts browsing; browsing that runs already is stopped first.
    void start(std::string type, std::string domain, Handlers handlers);
    void stop();

private:
    friend class DiscoveredService;
    using Resolution = DiscoveredService::Resolution;

    ServiceBrowser() = default;

    AvahiSearch& search();
    std::shared_ptr<Resolution> resolve(const DiscoveredService& service, DiscoveredService::ResolveHandler handler);
    void cancel(Resolution& resolution);
    // Hands a result to the resolution's handler; `isLast` ends it.
    void deliver(std::uint64_t id, const ResolveResult& result, bool isLast);
    void report(std::uint64_t run, ServiceHandler Handlers::*which, const ServiceIdentity& identity,
                std::optional<RemovedService> removal);

    std::unique_ptr<AvahiSearch> search_;
    Handlers handlers_;
    std::map<std::uint64_t, std::weak_ptr<Resolution>> resolutions_;
    std::uint64_t nextResolution_ = 0;
    // Bumped by every start and stop, so that work queued for an earlier run
    // of the browser does nothing.
    std::uint64_t run_ = 0;
};

}  // namespace zelcora
