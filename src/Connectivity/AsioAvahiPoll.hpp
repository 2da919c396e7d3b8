#pragma once

#include <avahi-common/watch.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>

namespace zelcora {

// Avahi's event-loop interface served by an Asio io_context, so that every
// Avahi callback (and the D-Bus traffic behind it) runs on that context's
// thread and needs no lock.
//
// Watches wait on a duplicate of Avahi's descriptor: libdbus puts a read and a
// write watch on the same socket, and epoll refuses one descriptor number
// twice. The duplicate is ours to close; Avahi's own descriptor is never
// closed. Time-outs are steady timers set from Avahi's absolute wall-clock
// times. A wait or timer that completes after its watch or time-out was freed
// or re-armed does nothing.
//
// The poll must outlive every Avahi object created on it.
class AsioAvahiPoll {
public:
    explicit AsioAvahiPoll(boost::asio::io_context& queue);
    ~AsioAvahiPoll();

    AsioAvahiPoll(const AsioAvahiPoll&) = delete;
    AsioAvahiPoll& operator=(const AsioAvahiPoll&) = delete;

    const AvahiPoll* api() const noexcept { return &api_; }

private:
    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                void* userdata);
    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
    static void watchFree(AvahiWatch* watch);
    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* when, AvahiTimeoutCallback callback,
                                    void* userdata);
    static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* when);
    static void timeoutFree(AvahiTimeout* timeout);

    AvahiPoll api_{};
    boost::asio::io_context& queue_;
    // The poll owns what Avahi holds by raw pointer; completion handlers hold
    // weak references so that freeing never waits for them.
    std::map<AvahiWatch*, std::shared_ptr<AvahiWatch>> watches_;
    std::map<AvahiTimeout*, std::shared_ptr<AvahiTimeout>> timeouts_;
};

}  // namespace zelcora
