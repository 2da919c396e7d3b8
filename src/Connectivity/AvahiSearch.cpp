#include "Connectivity/AvahiSearch.hpp"

#include "Connectivity/AsioAvahiPoll.hpp"
#include "Utilities/ProcessFork.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelcora {
namespace {

// A search that could not start, or that failed, says why after this.
constexpr std::string_view searchFailed = "ERROR: ";
constexpr std::string_view waitingForDaemon = "Avahi daemon is not running; discovery starts when it does.";
constexpr std::string_view daemonWentAway = "Avahi daemon went away; discovery resumes when it returns.";
constexpr std::string_view noAddress = "The service resolved without an address.";

// Failed work is tried again after half a second, then twice as late each
// time, never more than 16 seconds apart: a daemon that answers again is
// used soon, and one that keeps refusing costs one call per 16 seconds.
constexpr std::chrono::milliseconds firstRetry{500};
constexpr std::chrono::milliseconds longestRetry{16000};

std::chrono::milliseconds retryDelay(unsigned failures) {
    auto delay = firstRetry;
    for (unsigned i = 1; i < failures && delay < longestRetry; ++i) delay *= 2;
    return std::min(delay, longestRetry);
}

std::atomic<int> threadCount{0};

std::string failureText(std::string_view prefix, int avahiError) {
    return std::string(prefix) + avahi_strerror(avahiError);
}

// The console belongs to the main queue, like every line of the SDK.
void say(std::string text) {
    boost::asio::post(mainQueue(), [text = std::move(text)] { debugPrint(text); });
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

// Everything here runs on the search's thread, Avahi's callbacks included,
// so it needs no lock; only what it reports crosses to the main queue.
class AvahiSearch::Worker {
public:
    explicit Worker(SearchEvents events)
        : keepRunning_(queue_.get_executor()),
          poll_(queue_),
          events_(std::make_shared<const SearchEvents>(std::move(events))),
          restartTimer_(queue_) {}
    // Only once its thread is done with it, which shutdown() has freed.
    ~Worker() { freeClient(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class Work>
    void post(Work work) {
        boost::asio::post(queue_, std::move(work));
    }

    void run() { queue_.run(); }

    void browse(std::uint64_t run, std::string type, std::string domain) {
        stopBrowsing();
        run_ = run;
        browsing_ = true;
        type_ = std::move(type);
        domain_ = std::move(domain);
        createClient();
    }

    void stopBrowsing() {
        browsing_ = false;
        restartTimer_.cancel();
        restartFailures_ = 0;
        explained_ = false;
        // The client frees its browser and resolvers with itself.
        freeClient();
        resolutions_.clear();
        services_.clear();
    }

    void resolve(std::uint64_t id, ServiceIdentity identity) {
        if (!browsing_) return;
        auto& resolution = resolutions_.try_emplace(id, *this, id, std::move(identity)).first->second;
        if (services_.has(resolution.identity) && running()) startResolver(resolution);
    }

    void cancel(std::uint64_t id) {
        const auto entry = resolutions_.find(id);
        if (entry == resolutions_.end()) return;
        if (entry->second.resolver) avahi_service_resolver_free(entry->second.resolver);
        resolutions_.erase(entry);
    }

    void shutdown() {
        stopBrowsing();
        keepRunning_.reset();
        queue_.stop();
    }

private:
    struct Resolution {
        Resolution(Worker& owner, std::uint64_t id, ServiceIdentity identity)
            : worker(owner), id(id), identity(std::move(identity)), retry(owner.queue_) {}

        Worker& worker;
        const std::uint64_t id;
        const ServiceIdentity identity;
        AvahiServiceResolver* resolver = nullptr;
        // The addresses last reported; absent until the first result.
        std::optional<std::vector<SocketAddress>> addresses;
        unsigned failures = 0;  // creations of the resolver that failed in a row
        boost::asio::steady_timer retry;
    };

    bool running() const { return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }

    // Says why discovery waits, once until it runs again.
    void explain(std::string text) {
        if (std::exchange(explained_, true)) return;
        say(std::move(text));
    }

    void createClient() {
        int error = 0;
        // NO_FAIL: with the bus up but no daemon on it, the client waits for one.
        AvahiClient* client = avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, &Worker::clientState, this, &error);
        client_ = client;
        if (client) return;
        explain(failureText(searchFailed, error));
        restartLater();
    }

    void freeClient() {
        browser_ = nullptr;
        for (auto& [id, resolution] : resolutions_) resolution.resolver = nullptr;
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
    }

    // A client that waits may wait for a daemon that is on the bus but did
    // not answer in time: it would wait for ever, so it is made anew.
    void restartLater() {
        restartTimer_.expires_after(retryDelay(++restartFailures_));
        restartTimer_.async_wait([this, run = run_](const boost::system::error_code& error) {
            if (error || !browsing_ || run != run_) return;
            if (!client_ || avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING) {
                freeClient();
                createClient();
            } else if (running() && !browser_) {
                startBrowser();
            }
        });
    }

    void startBrowser() {
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             domain_.c_str(), static_cast<AvahiLookupFlags>(0), &Worker::browsed, this);
        if (browser_) return;
        explain(failureText(searchFailed, avahi_client_errno(client_)));
        restartLater();
    }

    void startResolver(Resolution& resolution) {
        const ServiceIdentity& service = resolution.identity;
        resolution.resolver = avahi_service_resolver_new(
            client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(), service.type.c_str(),
            service.domain.c_str(), AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &Worker::resolved,
            &resolution);
        if (resolution.resolver) {
            resolution.failures = 0;
            resolution.retry.cancel();
            return;
        }
        // The daemon did not answer in time, or has no room for one more
        // object of ours: the service is not resolved, not refused.
        resolution.retry.expires_after(retryDelay(++resolution.failures));
        resolution.retry.async_wait([this, id = resolution.id](const boost::system::error_code& error) {
            const auto entry = resolutions_.find(id);
            if (error || entry == resolutions_.end() || entry->second.resolver) return;
            if (services_.has(entry->second.identity) && running()) startResolver(entry->second);
        });
    }

    // Resolutions of a service that went away let go of the daemon's
    // resolver: those that resolved end, the others wait for it to return.
    void releaseResolvers(const ServiceIdentity& identity) {
        for (auto entry = resolutions_.begin(); entry != resolutions_.end();) {
            Resolution& resolution = entry->second;
            if (resolution.identity != identity) {
                ++entry;
                continue;
            }
            if (resolution.resolver) avahi_service_resolver_free(resolution.resolver);
            resolution.resolver = nullptr;
            resolution.retry.cancel();
            entry = resolution.addresses ? resolutions_.erase(entry) : std::next(entry);
        }
    }

    void startWaitingResolvers(const ServiceIdentity& identity) {
        if (!running()) return;
        for (auto& [id, resolution] : resolutions_)
            if (resolution.identity == identity && !resolution.resolver) startResolver(resolution);
    }

    void clientFailed(int error) {
        browser_ = nullptr;
        for (auto& [id, resolution] : resolutions_) resolution.resolver = nullptr;
        // A service that resolved is reported removed below and found anew
        // when the daemon returns: its resolution ends here, unanswered.
        std::erase_if(resolutions_, [](const auto& entry) { return entry.second.addresses.has_value(); });
        // Nothing is known of the services without the daemon; those still
        // there are found again when it returns.
        for (auto& removed : services_.removeAll()) reportRemoved(std::move(removed));
        const bool daemonGone = error == AVAHI_ERR_DISCONNECTED;
        if (daemonGone) {
            explained_ = false;
            say(std::string(daemonWentAway));
        } else {
            explain(failureText(searchFailed, error));
        }
        // Avahi is still inside this client's callback: replace it from the queue.
        post([this, run = run_, daemonGone] {
            if (!browsing_ || run != run_) return;
            freeClient();
            if (daemonGone)
                createClient();
            else
                restartLater();
        });
    }

    void reportFound(const ServiceIdentity& identity) {
        boost::asio::post(mainQueue(), [events = events_, run = run_, identity] { events->found(run, identity); });
    }

    void reportRemoved(RemovedService removed) {
        boost::asio::post(mainQueue(), [events = events_, run = run_, removed = std::move(removed)]() mutable {
            events->removed(run, std::move(removed));
        });
    }

    void reportResolved(std::uint64_t id, ResolveResult result, bool isLast) {
        boost::asio::post(mainQueue(), [events = events_, id, result = std::move(result), isLast]() mutable {
            events->resolved(id, std::move(result), isLast);
        });
    }

    static void clientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto& self = *static_cast<Worker*>(userdata);
        // The first call comes from inside avahi_client_new, before it returns.
        self.client_ = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self.restartTimer_.cancel();
            self.restartFailures_ = 0;
            self.explained_ = false;
            if (!self.browser_) self.startBrowser();
            break;
        case AVAHI_CLIENT_FAILURE: self.clientFailed(avahi_client_errno(client)); break;
        case AVAHI_CLIENT_CONNECTING:
            self.explain(std::string(waitingForDaemon));
            self.restartLater();
            break;
        // Registering and collision: the server is renaming itself and comes
        // back to running on its own; what browses meanwhile stays valid.
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION: break;
        }
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<Worker*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            ServiceIdentity identity{name, type, domain};
            if (self.services_.add(identity, {interfaceIndex, protocol})) self.reportFound(identity);
            self.startWaitingResolvers(identity);
            break;
        }
        case AVAHI_BROWSER_REMOVE:
            if (auto removed = self.services_.remove({name, type, domain}, {interfaceIndex, protocol})) {
                self.releaseResolvers(removed->identity);
                self.reportRemoved(std::move(*removed));
            }
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
        case AVAHI_BROWSER_FAILURE:
            self.explain(failureText(searchFailed, avahi_client_errno(avahi_service_browser_get_client(browser))));
            avahi_service_browser_free(browser);
            self.browser_ = nullptr;
            self.restartLater();
            break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interfaceIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                         void* userdata) {
        auto& resolution = *static_cast<Resolution*>(userdata);
        Worker& self = resolution.worker;
        const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
        // Avahi gives up after a few seconds but keeps listening; a resolution
        // without a time limit waits on for the service's records.
        if (event == AVAHI_RESOLVER_FAILURE && error == AVAHI_ERR_TIMEOUT) return;

        if (event == AVAHI_RESOLVER_FOUND && address) {
            // The resolver stays: it reports the service again whenever its
            // records change, its text among them; only other addresses make
            // a new resolution, which the device takes for a reason to
            // replace its connection.
            ServiceResolution found{hostName ? hostName : "", {socketAddress(*address, port, interfaceIndex)}};
            self.services_.remember(resolution.identity, found);
            if (resolution.addresses == found.addresses) return;
            resolution.addresses = found.addresses;
            self.reportResolved(resolution.id, std::move(found), false);
            return;
        }
        avahi_service_resolver_free(resolver);
        const std::uint64_t id = resolution.id;
        self.resolutions_.erase(id);
        self.reportResolved(id, Failure{event == AVAHI_RESOLVER_FOUND ? std::string(noAddress) : failureText("", error)},
                            true);
    }

    // Declared first: the poll and the timers are bound to it.
    boost::asio::io_context queue_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
    AsioAvahiPoll poll_;
    const std::shared_ptr<const SearchEvents> events_;

    std::uint64_t run_ = 0;
    bool browsing_ = false;
    bool explained_ = false;
    std::string type_;
    std::string domain_;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    boost::asio::steady_timer restartTimer_;
    unsigned restartFailures_ = 0;
    ServiceTable services_;
    std::map<std::uint64_t, Resolution> resolutions_;
};

AvahiSearch::AvahiSearch(SearchEvents events)
    : worker_(std::make_shared<Worker>(std::move(events))), forks_(forkCount()) {
    ++threadCount;
    try {
        // The thread holds the worker until its queue stops: a search
        // released while Avahi blocks is freed when Avahi returns.
        std::thread([worker = worker_]() mutable {
            worker->run();
            worker.reset();
            --threadCount;
        }).detach();
    } catch (...) {
        --threadCount;
        throw;
    }
}

// In a forked child the worker's queue is one that no thread runs, whose lock
// the parent's thread may have held at the fork: nothing is posted to it, and
// the worker, with the parent's link to the daemon, is never torn down there.
AvahiSearch::~AvahiSearch() {
    if (inherited()) {
        leaveToParent(std::move(worker_));
        return;
    }
    worker_->post([worker = worker_.get()] { worker->shutdown(); });
}

void AvahiSearch::browse(std::uint64_t run, std::string type, std::string domain) {
    if (inherited()) return;
    worker_->post([worker = worker_.get(), run, type = std::move(type), domain = std::move(domain)]() mutable {
        worker->browse(run, std::move(type), std::move(domain));
    });
}

void AvahiSearch::stop() {
    if (inherited()) return;
    worker_->post([worker = worker_.get()] { worker->stopBrowsing(); });
}

void AvahiSearch::resolve(std::uint64_t resolution, ServiceIdentity identity) {
    if (inherited()) return;
    worker_->post([worker = worker_.get(), resolution, identity = std::move(identity)]() mutable {
        worker->resolve(resolution, std::move(identity));
    });
}

void AvahiSearch::cancel(std::uint64_t resolution) {
    if (inherited()) return;
    worker_->post([worker = worker_.get(), resolution] { worker->cancel(resolution); });
}

bool AvahiSearch::inherited() const { return forks_ != forkCount(); }

int AvahiSearch::threadsRunning() { return threadCount.load(); }

}  // namespace zelcora
