#pragma once

// Watches the path of one TCP connection to a device through the kernel's
// routing notifications, read on the main queue, and says when the path
// stops or starts being usable and when a reconnect is suggested (PathWatch
// decides). The WebSocket client turns these into its "viability changed"
// and "reconnect suggested" events.

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace zelcora {

class PathMonitor {
public:
    struct Callbacks {
        std::function<void(bool usable)> viabilityChanged;
        std::function<void()> reconnectSuggested;
    };

    // Starts watching the path from `local` to `remote` on the main queue.
    // Where the routing socket cannot be had, the monitor says so once on
    // the console and reports nothing.
    PathMonitor(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                Callbacks callbacks);
    // Stops at once: no callback runs after this.
    ~PathMonitor();

    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

private:
    class Reader;
    std::shared_ptr<Reader> reader_;
};

}  // namespace zelcora
