#include "Networking/PathMonitor.hpp"

#include "Networking/PathWatch.hpp"
#include "Networking/RouteEvents.hpp"
#include "Networking/RouteSocket.hpp"
#include "Utilities/ProcessFork.hpp"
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
        const OpenedRouteSocket opened = openRouteSocket(groupsFor(destination));
        if (opened.fd < 0) return unavailable(opened.error);
        descriptor.assign(opened.fd);
        portId = opened.portId;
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
    bool unavailable(int error) {
        debugPrint(std::string("Network path monitor unavailable: ") + std::strerror(error));
        stop();
        return false;
    }

    void waitForNext() {
        descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  // A forked child's copy: the notifications are the parent's.
                                  if (self->forks != forkCount()) return self->stop();
                                  if (!error) self->readAll();
                              });
    }

    void readAll() {
        // Waiting for the next notifications before telling anyone of these:
        // a callback may throw through this handler, and the watch must go on.
        waitForNext();
        while (!stopped) {
            const RouteRead read = readRouteDatagram(descriptor.native_handle(), datagram);
            if (read == RouteRead::empty) break;
            if (read == RouteRead::overflow) {
                // The kernel dropped notifications: ask the route afresh.
                apply(watch.handle(RouteChange{}));
                continue;
            }
            if (read == RouteRead::failed) {
                unavailable(errno);
                return;
            }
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
    std::vector<std::uint8_t> datagram;  // the one being read
    bool stopped = false;
    // The process the watch began in, and its routing socket, which stays there.
    const std::uint64_t forks = forkCount();
    ParentOnlySocket parentOnly{[this] { return descriptor.native_handle(); }};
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
