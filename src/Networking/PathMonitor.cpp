#include "Networking/PathMonitor.hpp"

#include "Networking/PathWatch.hpp"
#include "Networking/RouteEvents.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zelcora {

namespace {

// Interfaces, and the addresses and routes of the connection's family.
unsigned groupsFor(const boost::asio::ip::address& address) {
    if (address.is_v4()) return RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    return RTMGRP_LINK | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
}

}  // namespace

class PathMonitor::Reader : public std::enable_shared_from_this<Reader> {
public:
    Reader(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
           Callbacks callbacks)
        : descriptor(mainQueue()), watch(local.address()), destination(remote.address()),
          callbacks(std::move(callbacks)) {}

    bool open() {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return unavailable();
        descriptor.assign(fd);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = groupsFor(destination);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return unavailable();
        }
        portId = address.nl_pid;
        return true;
    }

    void begin() {
        apply(watch.start());
        waitForNext();
    }

    void stop() {
        stopped = true;
        callbacks = {};
        boost::system::error_code ignored;
        descriptor.close(ignored);
    }

private:
    bool unavailable() {
        debugPrint(std::string("Network path monitor unavailable: ") + std::strerror(errno));
        stop();
        return false;
    }

    void waitForNext() {
        descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  if (!error) self->readAll();
                              });
    }

    void readAll() {
        // Waiting for the next notifications before telling anyone of these:
        // a callback may throw through this handler, and the watch must go on.
        waitForNext();
        while (!stopped) {
            // Notifications are rare and mostly small: learn each datagram's
            // size first rather than keep a large buffer per connection.
            std::uint8_t probe = 0;
            const ssize_t size = ::recv(descriptor.native_handle(), &probe, 1, MSG_PEEK | MSG_TRUNC);
            if (size < 0 && errno == EINTR) continue;
            if (size < 0 && errno == EAGAIN) break;
            if (size < 0 && errno == ENOBUFS) {
                // The kernel dropped notifications: ask the route afresh.
                apply(watch.handle(RouteChange{}));
                continue;
            }
            if (size < 0) {
                unavailable();
                return;
            }
            std::vector<std::uint8_t> datagram(static_cast<std::size_t>(size));
            const ssize_t read = ::recv(descriptor.native_handle(), datagram.data(), datagram.size(), 0);
            if (read < 0) continue;
            datagram.resize(static_cast<std::size_t>(read));
            for (const RouteEvent& event : parseRouteEvents(datagram, portId)) {
                if (stopped) return;
                apply(watch.handle(event));
            }
        }
    }

    void apply(const PathWatch::Outcome& outcome) {
        if (outcome.askRoute) ask();
        // A callback may stop this monitor: call copies, and look again after each.
        if (outcome.viability && callbacks.viabilityChanged) {
            const auto viabilityChanged = callbacks.viabilityChanged;
            viabilityChanged(*outcome.viability);
        }
        if (!stopped && outcome.suggestReconnect && callbacks.reconnectSuggested) {
            const auto reconnectSuggested = callbacks.reconnectSuggested;
            reconnectSuggested();
        }
    }

    void ask() {
        const std::string question = routeQuestion(destination, watch.question());
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(descriptor.native_handle(), question.data(), question.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
            // Asked again at the next route change.
            watch.questionLost();
        }
    }

    boost::asio::posix::stream_descriptor descriptor;
    PathWatch watch;
    boost::asio::ip::address destination;
    Callbacks callbacks;
    std::uint32_t portId = 0;
    bool stopped = false;
};

PathMonitor::PathMonitor(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                         Callbacks callbacks)
    : reader_(std::make_shared<Reader>(local, remote, std::move(callbacks))) {
    if (reader_->open()) reader_->begin();
}

PathMonitor::~PathMonitor() {
    reader_->stop();
}

}  // namespace zelcora
