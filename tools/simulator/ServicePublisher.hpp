#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

namespace zelcora::simulator {

// Advertises the simulator's WebSocket port through the Avahi daemon as a
// DNS-SD service in the default domain ("local."), as a payment-terminal
// device does. Avahi runs on a thread of its own, since the simulator runs on
// its own thread too. Destroying the publisher withdraws the service.
class ServicePublisher {
public:
    enum class State { publishing, published, failed };

    ServicePublisher(std::string name, std::string type, std::uint16_t port);
    // Publishes the service on a host of its own, `hostName` (ending in
    // ".local"), whose IPv4 address this publisher publishes too: a device
    // that the network moves to another address, see moveTo.
    ServicePublisher(std::string name, std::string type, std::uint16_t port, std::string hostName, std::string address);
    ~ServicePublisher();
    ServicePublisher(const ServicePublisher&) = delete;
    ServicePublisher& operator=(const ServicePublisher&) = delete;

    // Waits at most `limit` for the daemon to establish the service, or to
    // refuse it; answers the state then.
    State waitUntilSettled(std::chrono::milliseconds limit);

    State state() const;
    std::string failureReason() const;

    // Publishes the host at `address` in place of its earlier one; for a
    // service published on a host of its own.
    void moveTo(const std::string& address);
    // Replaces the service's text record (key=value).
    void setText(const std::string& text);

private:
    friend struct PublisherEvents;

    void publish(AvahiClient* client);
    bool publishHost(AvahiClient* client);
    void fail(std::string reason);
    void settle(State state);

    const std::string name_;
    const std::string type_;
    const std::uint16_t port_;
    const std::string hostName_;  // empty: the daemon's own host
    std::string address_;         // touched only under the poll's lock, like the groups

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiEntryGroup* hostGroup_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    State state_ = State::publishing;
    std::string failureReason_;
};

}  // namespace zelcora::simulator
