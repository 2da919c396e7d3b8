#include "Connectivity/ServiceDiscovery.hpp"

#include "Connectivity/AsioAvahiPoll.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <boost/asio/post.hpp>

#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace zelcora {
namespace {

// A search that could not start, or that failed for good, says why after this.
constexpr std::string_view searchFailed = "ERROR: ";
constexpr std::string_view waitingForDaemon = "Avahi daemon is not running; discovery starts when it does.";
constexpr std::string_view daemonWentAway = "Avahi daemon went away; discovery resumes when it returns.";
constexpr std::string_view noAddress = "The service resolved without an address.";
constexpr std::string_view removedUnresolved = "The service was removed before it resolved.";

void printLine(std::string_view text) { debugPrint(text); }

std::string failureText(std::string_view prefix, int avahiError) {
    return std::string(prefix) + avahi_strerror(avahiError);
}

SocketAddress socketAddress(const AvahiAddress& address, std::uint16_t port, AvahiIfIndex interfaceIndex) {
    SocketAddress result;
    if (address.proto == AVAHI_PROTO_INET) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        ipv4.sin_addr.s_addr = address.data.ipv4.address;  // already in network order
        std::memcpy(&result.storage, &ipv4, sizeof ipv4);
        result.length = sizeof ipv4;
    } else if (address.proto == AVAHI_PROTO_INET6) {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        std::memcpy(ipv6.sin6_addr.s6_addr, address.data.ipv6.address, sizeof ipv6.sin6_addr.s6_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&ipv6.sin6_addr)) ipv6.sin6_scope_id = static_cast<std::uint32_t>(interfaceIndex);
        std::memcpy(&result.storage, &ipv6, sizeof ipv6);
        result.length = sizeof ipv6;
    }
    return result;
}

}  // namespace

struct DiscoveredService::Resolution {
    ServiceIdentity identity;
    ResolveHandler handler;
    std::weak_ptr<ServiceBrowser> browser;
    AvahiServiceResolver* resolver = nullptr;
    // The addresses last handed on; absent until the first result.
    std::optional<std::vector<SocketAddress>> addresses;

    Resolution() = default;
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;
    ~Resolution() {
        if (auto owner = browser.lock()) owner->cancel(*this);
    }
};

// Avahi's C callbacks. They only update state and queue the reports, so no
// code of the application ever runs inside Avahi.
struct AvahiEvents {
    static void clientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<ServiceBrowser*>(userdata);
        // The first call comes from inside avahi_client_new, before it returns.
        self->client_ = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->onServerRunning(); break;
        case AVAHI_CLIENT_FAILURE: self->onClientFailure(avahi_client_errno(client)); break;
        case AVAHI_CLIENT_CONNECTING: printLine(waitingForDaemon); break;
        // Registering and collision: the server is renaming itself and comes
        // back to running on its own; what browses meanwhile stays valid.
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION: break;
        }
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<ServiceBrowser*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            ServiceIdentity identity{name, type, domain};
            if (self->services_.add(identity, {interfaceIndex, protocol})) self->reportFound(identity);
            break;
        }
        case AVAHI_BROWSER_REMOVE:
            if (auto removed = self->services_.remove({name, type, domain}, {interfaceIndex, protocol}))
                self->reportRemoved(std::move(*removed));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
        case AVAHI_BROWSER_FAILURE:
            printLine(failureText(searchFailed, avahi_client_errno(avahi_service_browser_get_client(browser))));
            avahi_service_browser_free(browser);
            self->browser_ = nullptr;
            break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interfaceIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                         void* userdata) {
        auto& resolution = *static_cast<ServiceBrowser::Resolution*>(userdata);
        const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
        // Avahi gives up after a few seconds but keeps listening; a resolution
        // without a time limit waits on for the service's records.
        if (event == AVAHI_RESOLVER_FAILURE && error == AVAHI_ERR_TIMEOUT) return;

        auto owner = resolution.browser.lock();
        if (event == AVAHI_RESOLVER_FOUND && address) {
            // The resolver stays: it reports the service again whenever its
            // records change.
            if (!owner) return;
            ServiceResolution found{hostName ? hostName : "", {socketAddress(*address, port, interfaceIndex)}};
            owner->services_.remember(resolution.identity, found);
            owner->update(resolution, std::move(found));
            return;
        }
        avahi_service_resolver_free(resolver);
        resolution.resolver = nullptr;
        if (!owner) return;
        owner->answer(resolution, Failure{event == AVAHI_RESOLVER_FOUND ? std::string(noAddress) : failureText("", error)});
    }
};

DiscoveredService::DiscoveredService(ServiceIdentity identity, std::weak_ptr<ServiceBrowser> browser,
                                     std::uint64_t run, std::optional<RemovedService> removal)
    : identity_(std::move(identity)), browser_(std::move(browser)), run_(run), removal_(std::move(removal)) {}

DiscoveredService::~DiscoveredService() = default;

void DiscoveredService::resolve(ResolveHandler handler) {
    stop();
    if (auto browser = browser_.lock()) resolution_ = browser->resolve(*this, std::move(handler));
}

void DiscoveredService::stop() { resolution_.reset(); }

std::shared_ptr<ServiceBrowser> ServiceBrowser::create() {
    return std::shared_ptr<ServiceBrowser>(new ServiceBrowser());
}

ServiceBrowser::ServiceBrowser() : poll_(std::make_unique<AsioAvahiPoll>(mainQueue())) {}

ServiceBrowser::~ServiceBrowser() { stop(); }

void ServiceBrowser::start(std::string type, std::string domain, Handlers handlers) {
    stop();
    type_ = std::move(type);
    domain_ = std::move(domain);
    handlers_ = std::move(handlers);
    createClient();
}

void ServiceBrowser::stop() {
    ++run_;
    freeClient();
    resolutions_.clear();
    services_.clear();
    handlers_ = {};
}

void ServiceBrowser::createClient() {
    int error = 0;
    // NO_FAIL: with the bus up but no daemon on it, the client waits for one.
    AvahiClient* client = avahi_client_new(poll_->api(), AVAHI_CLIENT_NO_FAIL, &AvahiEvents::clientState, this, &error);
    client_ = client;
    if (!client) printLine(failureText(searchFailed, error));
}

void ServiceBrowser::freeClient() {
    // The client frees its browser and resolvers with itself.
    browser_ = nullptr;
    for (auto& [resolution, weak] : resolutions_) resolution->resolver = nullptr;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
}

void ServiceBrowser::onServerRunning() {
    if (!browser_) browse();
    std::vector<Resolution*> waiting;
    for (auto& [resolution, weak] : resolutions_)
        if (!resolution->resolver) waiting.push_back(resolution);
    for (auto* resolution : waiting) startResolver(*resolution);
}

void ServiceBrowser::onClientFailure(int error) {
    browser_ = nullptr;
    for (auto& [resolution, weak] : resolutions_) resolution->resolver = nullptr;
    // A service that resolved is reported removed below and found anew when
    // the daemon returns: its resolution ends here, unanswered.
    std::erase_if(resolutions_, [](const auto& entry) { return entry.first->addresses.has_value(); });
    // Nothing is known of the services without the daemon; those still there
    // are found again when it returns.
    for (auto& removed : services_.removeAll()) reportRemoved(std::move(removed));
    const bool daemonGone = error == AVAHI_ERR_DISCONNECTED;
    printLine(daemonGone ? std::string(daemonWentAway) : failureText(searchFailed, error));
    // Avahi is still inside this client's callback: replace it from the queue.
    boost::asio::post(mainQueue(), [weak = weak_from_this(), run = run_, daemonGone] {
        auto self = weak.lock();
        if (!self || self->run_ != run) return;
        self->freeClient();
        if (daemonGone) self->createClient();
    });
}

void ServiceBrowser::browse() {
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), domain_.c_str(),
                                         static_cast<AvahiLookupFlags>(0), &AvahiEvents::browsed, this);
    if (!browser_) printLine(failureText(searchFailed, avahi_client_errno(client_)));
}

std::shared_ptr<ServiceBrowser::Resolution> ServiceBrowser::resolve(const DiscoveredService& service,
                                                                    DiscoveredService::ResolveHandler handler) {
    if (service.run_ != run_) return nullptr;
    auto resolution = std::make_shared<Resolution>();
    resolution->identity = service.identity();
    resolution->handler = std::move(handler);
    resolution->browser = weak_from_this();
    resolutions_.emplace(resolution.get(), resolution);

    if (service.removal_) {
        if (service.removal_->lastResolution)
            answer(*resolution, *service.removal_->lastResolution);
        else
            answer(*resolution, Failure{std::string(removedUnresolved)});
    } else if (client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
        startResolver(*resolution);
    }
    // Otherwise it starts once the server runs.
    return resolution;
}

void ServiceBrowser::startResolver(Resolution& resolution) {
    const ServiceIdentity& service = resolution.identity;
    resolution.resolver = avahi_service_resolver_new(
        client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(), service.type.c_str(),
        service.domain.c_str(), AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &AvahiEvents::resolved,
        &resolution);
    if (!resolution.resolver) answer(resolution, Failure{failureText("", avahi_client_errno(client_))});
}

void ServiceBrowser::cancel(Resolution& resolution) {
    if (resolution.resolver) avahi_service_resolver_free(resolution.resolver);
    resolution.resolver = nullptr;
    resolutions_.erase(&resolution);
}

void ServiceBrowser::answer(Resolution& resolution, ResolveResult result) {
    deliver(resolution, std::move(result), true);
}

void ServiceBrowser::update(Resolution& resolution, ServiceResolution found) {
    // Avahi reports the service again when any of its records changes, its
    // text among them; only other addresses make a new resolution, which the
    // device takes for a reason to replace its connection.
    if (resolution.addresses == found.addresses) return;
    resolution.addresses = found.addresses;
    deliver(resolution, std::move(found), false);
}

void ServiceBrowser::deliver(Resolution& resolution, ResolveResult result, bool isLast) {
    const auto entry = resolutions_.find(&resolution);
    if (entry == resolutions_.end()) return;
    std::weak_ptr<Resolution> weak = entry->second;
    // Ended: a daemon that comes back does not start it again.
    if (isLast) resolutions_.erase(entry);
    boost::asio::post(mainQueue(), [browser = weak_from_this(), weak, run = run_, isLast, result = std::move(result)] {
        auto self = browser.lock();
        auto live = weak.lock();
        if (!self || !live || self->run_ != run || !live->handler) return;
        // A copy, or the last one moved out: the handler may release the
        // service, and this resolution with it.
        const DiscoveredService::ResolveHandler handler = isLast ? std::exchange(live->handler, nullptr) : live->handler;
        handler(result);
    });
}

void ServiceBrowser::reportFound(const ServiceIdentity& identity) { report(&Handlers::found, identity, std::nullopt); }

void ServiceBrowser::reportRemoved(RemovedService removed) {
    const ServiceIdentity identity = removed.identity;
    report(&Handlers::removed, identity, std::move(removed));
}

void ServiceBrowser::report(ServiceHandler Handlers::*which, const ServiceIdentity& identity,
                            std::optional<RemovedService> removal) {
    std::shared_ptr<DiscoveredService> service(
        new DiscoveredService(identity, weak_from_this(), run_, std::move(removal)));
    boost::asio::post(mainQueue(), [browser = weak_from_this(), run = run_, which, service = std::move(service)] {
        auto self = browser.lock();
        if (!self || self->run_ != run) return;
        // A copy: the handler may stop or release the browser.
        const ServiceHandler handler = self->handlers_.*which;
        if (handler) handler(service);
    });
}

}  // namespace zelcora
