#include "Connectivity/ServiceDiscovery.hpp"

#include "Connectivity/AvahiSearch.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/post.hpp>

#include <string_view>
#include <utility>

namespace zelcora {
namespace {

constexpr std::string_view removedUnresolved = "The service was removed before it resolved.";

}  // namespace

struct DiscoveredService::Resolution {
    std::uint64_t id = 0;
    ResolveHandler handler;
    std::weak_ptr<ServiceBrowser> browser;

    Resolution() = default;
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;
    ~Resolution() {
        if (auto owner = browser.lock()) owner->cancel(*this);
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

// Releasing the search hands its teardown to its own thread.
ServiceBrowser::~ServiceBrowser() = default;

void ServiceBrowser::start(std::string type, std::string domain, Handlers handlers) {
    stop();
    handlers_ = std::move(handlers);
    search().browse(run_, std::move(type), std::move(domain));
}

void ServiceBrowser::stop() {
    ++run_;
    resolutions_.clear();
    handlers_ = {};
    if (search_) search_->stop();
}

AvahiSearch& ServiceBrowser::search() {
    // A forked child's copy of the search browses nothing there: the child
    // browses on a search, a thread and a link to the daemon of its own.
    if (search_ && search_->inherited()) search_.reset();
    if (search_) return *search_;
    // Each holds the browser while it calls out: a handler may release it.
    const std::weak_ptr<ServiceBrowser> weak = weak_from_this();
    SearchEvents events{
        [weak](std::uint64_t run, ServiceIdentity identity) {
            if (auto self = weak.lock()) self->report(run, &Handlers::found, identity, std::nullopt);
        },
        [weak](std::uint64_t run, RemovedService removed) {
            const ServiceIdentity identity = removed.identity;
            if (auto self = weak.lock()) self->report(run, &Handlers::removed, identity, std::move(removed));
        },
        [weak](std::uint64_t id, ResolveResult result, bool isLast) {
            if (auto self = weak.lock()) self->deliver(id, result, isLast);
        }};
    search_ = std::make_unique<AvahiSearch>(std::move(events));
    return *search_;
}

std::shared_ptr<ServiceBrowser::Resolution> ServiceBrowser::resolve(const DiscoveredService& service,
                                                                    DiscoveredService::ResolveHandler handler) {
    if (service.run_ != run_ || !search_) return nullptr;
    auto resolution = std::make_shared<Resolution>();
    resolution->id = ++nextResolution_;
    resolution->handler = std::move(handler);
    resolution->browser = weak_from_this();
    resolutions_.emplace(resolution->id, resolution);

    if (!service.removal_) {
        search_->resolve(resolution->id, service.identity());
        return resolution;
    }
    ResolveResult answer = service.removal_->lastResolution ? ResolveResult(*service.removal_->lastResolution)
                                                            : ResolveResult(Failure{std::string(removedUnresolved)});
    // On the queue, as every answer: never inside the caller's own call.
    boost::asio::post(mainQueue(), [weak = weak_from_this(), id = resolution->id, answer = std::move(answer)] {
        if (auto self = weak.lock()) self->deliver(id, answer, true);
    });
    return resolution;
}

void ServiceBrowser::cancel(Resolution& resolution) {
    if (resolutions_.erase(resolution.id) == 0) return;
    search_->cancel(resolution.id);
}

void ServiceBrowser::deliver(std::uint64_t id, const ResolveResult& result, bool isLast) {
    const auto entry = resolutions_.find(id);
    if (entry == resolutions_.end()) return;
    const auto live = entry->second.lock();
    // Ended: it no longer cancels anything.
    if (isLast) resolutions_.erase(entry);
    if (!live || !live->handler) return;
    // A copy, or the last one moved out: the handler may release the
    // service, and this resolution with it.
    const DiscoveredService::ResolveHandler handler = isLast ? std::exchange(live->handler, nullptr) : live->handler;
    handler(result);
}

void ServiceBrowser::report(std::uint64_t run, ServiceHandler Handlers::*which, const ServiceIdentity& identity,
                            std::optional<RemovedService> removal) {
    if (run != run_) return;
    std::shared_ptr<DiscoveredService> service(
        new DiscoveredService(identity, weak_from_this(), run_, std::move(removal)));
    // A copy: the handler may stop or release the browser.
    const ServiceHandler handler = handlers_.*which;
    if (handler) handler(service);
}

}  // namespace zelcora
