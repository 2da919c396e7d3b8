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
    ~ServicePublisher();
    ServicePublisher(const ServicePublisher&) = delete;
    ServicePublisher& operator=(const ServicePublisher&) = delete;

    // Waits at most `limit` for the daemon to establish the service, or to
    // refuse it; answers the state then.
    State waitUntilSettled(std::chrono::milliseconds limit);

    State state() const;
    std::string failureReason() const;

private:
    friend struct PublisherEvents;

    void publish(AvahiClient* client);
    void fail(std::string reason);
    void settle(State state);

    const std::string name_;
    const std::string type_;
    const std::uint16_t port_;

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;  // touched only under the poll's lock

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    State state_ = State::publishing;
    std::string failureReason_;
};

}  // namespace zelcora::simulator
