#include "Connectivity/AsioAvahiPoll.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>

// Avahi declares these two types opaque and leaves their content to each poll
// implementation.
struct AvahiWatch {
    AvahiWatch(boost::asio::io_context& queue, int avahiFd, int ownFd) : fd(avahiFd), stream(queue, ownFd) {}

    zelcora::AsioAvahiPoll* owner = nullptr;
    int fd;                                      // Avahi's descriptor, handed back in callbacks
    boost::asio::posix::stream_descriptor stream;  // our duplicate of it
    AvahiWatchEvent wanted{};
    AvahiWatchEvent happened{};  // what the running callback was called for
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    bool freed = false;
    bool readArmed = false;
    bool writeArmed = false;
    bool errorArmed = false;
};

struct AvahiTimeout {
    explicit AvahiTimeout(boost::asio::io_context& queue) : timer(queue) {}

    zelcora::AsioAvahiPoll* owner = nullptr;
    boost::asio::steady_timer timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    std::uint64_t generation = 0;  // bumped on every update, so a stale expiry is recognised
    bool freed = false;
};

namespace zelcora {
namespace {

using WaitType = boost::asio::posix::descriptor_base::wait_type;

constexpr int readEvents = AVAHI_WATCH_IN;
constexpr int writeEvents = AVAHI_WATCH_OUT;
constexpr int errorEvents = AVAHI_WATCH_ERR | AVAHI_WATCH_HUP;

// Asio tells only that a wait completed; poll(2) with no time-out tells
// exactly which of the wanted events hold now, as Avahi expects.
short eventsNow(AvahiWatch& watch) {
    pollfd entry{};
    entry.fd = watch.stream.native_handle();
    entry.events = static_cast<short>(watch.wanted & (readEvents | writeEvents));
    if (::poll(&entry, 1, 0) <= 0) return 0;
    return entry.revents;
}

void arm(const std::shared_ptr<AvahiWatch>& watch);

void onWaitDone(const std::weak_ptr<AvahiWatch>& weak, WaitType type, const boost::system::error_code& error) {
    auto watch = weak.lock();
    if (!watch) return;
    switch (type) {
    case WaitType::wait_read: watch->readArmed = false; break;
    case WaitType::wait_write: watch->writeArmed = false; break;
    case WaitType::wait_error: watch->errorArmed = false; break;
    }
    if (watch->freed || error == boost::asio::error::operation_aborted) return;

    const short revents = eventsNow(*watch);
    // The descriptor was closed under a live watch: waiting again would spin.
    if (revents & POLLNVAL) return;
    const auto reported = static_cast<AvahiWatchEvent>(revents & (watch->wanted | errorEvents));
    if (reported != 0) {
        watch->happened = reported;
        watch->callback(watch.get(), watch->fd, reported, watch->userdata);
        // The callback may have freed the watch; we still hold it until return.
        if (watch->freed) return;
        watch->happened = static_cast<AvahiWatchEvent>(0);
    }
    arm(watch);
}

void armOne(const std::shared_ptr<AvahiWatch>& watch, WaitType type, bool& armed) {
    if (armed) return;
    armed = true;
    watch->stream.async_wait(type, [weak = std::weak_ptr<AvahiWatch>(watch), type](const boost::system::error_code& error) {
        onWaitDone(weak, type, error);
    });
}

// Waits for what the watch wants and is not waited for yet. A wait for
// something no longer wanted is left to complete and is not renewed.
void arm(const std::shared_ptr<AvahiWatch>& watch) {
    if (watch->wanted & readEvents) armOne(watch, WaitType::wait_read, watch->readArmed);
    if (watch->wanted & writeEvents) armOne(watch, WaitType::wait_write, watch->writeArmed);
    // Error and hang-up end any wait; one is needed only when nothing else runs.
    if (!(watch->wanted & (readEvents | writeEvents)) && (watch->wanted & errorEvents))
        armOne(watch, WaitType::wait_error, watch->errorArmed);
}

std::chrono::steady_clock::duration untilWallClock(const timeval& when) {
    // Avahi computes its absolute times from gettimeofday.
    const auto target = std::chrono::system_clock::time_point(std::chrono::seconds(when.tv_sec) +
                                                              std::chrono::microseconds(when.tv_usec));
    const auto left = target - std::chrono::system_clock::now();
    if (left <= std::chrono::system_clock::duration::zero()) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

void schedule(const std::shared_ptr<AvahiTimeout>& timeout, const timeval* when) {
    const auto generation = ++timeout->generation;
    timeout->timer.cancel();
    if (!when) return;
    timeout->timer.expires_after(untilWallClock(*when));
    timeout->timer.async_wait(
        [weak = std::weak_ptr<AvahiTimeout>(timeout), generation](const boost::system::error_code& error) {
            auto live = weak.lock();
            if (!live || live->freed || live->generation != generation || error) return;
            // Fired time-outs stay disabled until Avahi updates them.
            ++live->generation;
            live->callback(live.get(), live->userdata);
        });
}

}  // namespace

AsioAvahiPoll::AsioAvahiPoll(boost::asio::io_context& queue) : queue_(queue) {
    api_.userdata = this;
    api_.watch_new = &AsioAvahiPoll::watchNew;
    api_.watch_update = &AsioAvahiPoll::watchUpdate;
    api_.watch_get_events = &AsioAvahiPoll::watchGetEvents;
    api_.watch_free = &AsioAvahiPoll::watchFree;
    api_.timeout_new = &AsioAvahiPoll::timeoutNew;
    api_.timeout_update = &AsioAvahiPoll::timeoutUpdate;
    api_.timeout_free = &AsioAvahiPoll::timeoutFree;
}

// Whatever Avahi left behind goes with the maps; pending completions find
// their watch or time-out expired and do nothing.
AsioAvahiPoll::~AsioAvahiPoll() = default;

AvahiWatch* AsioAvahiPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                    void* userdata) {
    auto* self = static_cast<AsioAvahiPoll*>(api->userdata);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    std::shared_ptr<AvahiWatch> watch;
    try {
        watch = std::make_shared<AvahiWatch>(self->queue_, fd, own);
    } catch (const boost::system::system_error&) {
        ::close(own);
        return nullptr;
    }
    watch->owner = self;
    watch->wanted = events;
    watch->callback = callback;
    watch->userdata = userdata;
    self->watches_.emplace(watch.get(), watch);
    arm(watch);
    return watch.get();
}

void AsioAvahiPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
    watch->wanted = events;
    arm(watch->owner->watches_.at(watch));
}

AvahiWatchEvent AsioAvahiPoll::watchGetEvents(AvahiWatch* watch) { return watch->happened; }

void AsioAvahiPoll::watchFree(AvahiWatch* watch) {
    watch->freed = true;
    // Closing our duplicate cancels its waits; a running callback keeps the
    // object alive until it returns.
    watch->owner->watches_.erase(watch);
}

AvahiTimeout* AsioAvahiPoll::timeoutNew(const AvahiPoll* api, const struct timeval* when,
                                        AvahiTimeoutCallback callback, void* userdata) {
    auto* self = static_cast<AsioAvahiPoll*>(api->userdata);
    auto timeout = std::make_shared<AvahiTimeout>(self->queue_);
    timeout->owner = self;
    timeout->callback = callback;
    timeout->userdata = userdata;
    self->timeouts_.emplace(timeout.get(), timeout);
    schedule(timeout, when);
    return timeout.get();
}

void AsioAvahiPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* when) {
    schedule(timeout->owner->timeouts_.at(timeout), when);
}

void AsioAvahiPoll::timeoutFree(AvahiTimeout* timeout) {
    timeout->freed = true;
    timeout->owner->timeouts_.erase(timeout);
}

}  // namespace zelcora
