/*
 * Publishes a DNS-SD service through an Avahi client that runs on Avahi's threaded poll, and
 * reports the outcome to other threads through a mutex and condition variable. The constructor
 * creates the poll and the client, then starts the thread. Once the client is running, publish
 * fills and commits the entry groups, and groupState later settles the state as published or
 * failed. The entry groups and address_ are touched only while the poll's lock is held, either
 * inside callbacks or by moveTo and setText taking it. state_ and failureReason_ live under mutex_
 * instead, so waitUntilSettled can block without holding Avahi's lock.
 */
#include "simulator/ServicePublisher.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <utility>

namespace zelcora::simulator {

// Avahi calls these on its poll thread, holding the poll's lock.
struct PublisherEvents {
    // Resetting both groups on a collision or a re-registration empties them, and that is what
    // lets publish add the entries again on the next running state, because publish leaves a
    // non-empty group alone.
    static void clientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<ServicePublisher*>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->publish(client); break;
        case AVAHI_CLIENT_FAILURE:
            self->fail(std::string("Avahi client failed: ") + avahi_strerror(avahi_client_errno(client)));
            break;
        // The daemon is renaming itself; the group is registered again when it runs.
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (self->group_) avahi_entry_group_reset(self->group_);
            if (self->hostGroup_) avahi_entry_group_reset(self->hostGroup_);
            break;
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    // Only the service group reports here; the host group has no callback, so its establishment
    // never settles the state.
    static void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<ServicePublisher*>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: self->settle(ServicePublisher::State::published); break;
        case AVAHI_ENTRY_GROUP_COLLISION: self->fail("Another service already has the name " + self->name_); break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(std::string("Publishing failed: ") +
                       avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }
};

// With an empty host name, publish skips publishHost and the service goes on the daemon's own
// host.
ServicePublisher::ServicePublisher(std::string name, std::string type, std::uint16_t port)
    : ServicePublisher(std::move(name), std::move(type), port, {}, {}) {}

ServicePublisher::ServicePublisher(std::string name, std::string type, std::uint16_t port, std::string hostName,
                                   std::string address)
    : name_(std::move(name)), type_(std::move(type)), port_(port), hostName_(std::move(hostName)),
      address_(std::move(address)) {
    // Each failure below returns early, so later pointers stay null and the destructor frees only
    // what was created.
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        fail("Cannot create Avahi's poll thread.");
        return;
    }
    int error = 0;
    // The thread has not started: callbacks from inside avahi_client_new run here.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                               &PublisherEvents::clientState, this, &error);
    if (!client_) {
        fail(std::string("Avahi client unavailable: ") + avahi_strerror(error));
        return;
    }
    // From here on, callbacks run on the poll thread, so any change made from another thread must
    // take the poll's lock, as moveTo and setText do.
    if (avahi_threaded_poll_start(poll_) < 0) fail("Cannot start Avahi's poll thread.");
}

ServicePublisher::~ServicePublisher() {
    // Stopping the thread first keeps callbacks from running while the client is freed; the poll
    // is freed last because the client was built on it.
    if (poll_) avahi_threaded_poll_stop(poll_);
    // Freeing the client drops its entry group, which withdraws the service.
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
}

void ServicePublisher::publish(AvahiClient* client) {
    // The host's address goes first, so that the host name the service names is published too; if
    // that fails, the service is not added.
    if (!hostName_.empty() && !publishHost(client)) return;
    // The group is created once and reused after resets across daemon restarts.
    if (!group_) group_ = avahi_entry_group_new(client, &PublisherEvents::groupState, this);
    if (!group_) {
        fail(std::string("Cannot create an entry group: ") + avahi_strerror(avahi_client_errno(client)));
        return;
    }
    // A non-empty group already holds the service, so adding it again on a repeated running state
    // would duplicate it.
    if (!avahi_entry_group_is_empty(group_)) return;
    const int added = avahi_entry_group_add_service(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name_.c_str(), type_.c_str(),
        nullptr, hostName_.empty() ? nullptr : hostName_.c_str(), port_, nullptr);
    if (added < 0) {
        fail(std::string("Cannot add the service: ") + avahi_strerror(added));
        return;
    }
    // Commit only starts registration; its outcome arrives later through groupState.
    if (const int committed = avahi_entry_group_commit(group_); committed < 0)
        fail(std::string("Cannot commit the service: ") + avahi_strerror(committed));
}

// The host's address lives in a group of its own, so that it can move while
// the service stays.
bool ServicePublisher::publishHost(AvahiClient* client) {
    if (!hostGroup_) hostGroup_ = avahi_entry_group_new(client, nullptr, nullptr);
    if (!hostGroup_) {
        fail(std::string("Cannot create an entry group: ") + avahi_strerror(avahi_client_errno(client)));
        return false;
    }
    // Resetting first makes each call replace the published address rather than add a second one.
    avahi_entry_group_reset(hostGroup_);
    AvahiAddress address;
    // Only IPv4 is accepted; the parse returns null for anything else, including an IPv6 address.
    if (!avahi_address_parse(address_.c_str(), AVAHI_PROTO_INET, &address)) {
        fail("Not an IPv4 address: " + address_);
        return false;
    }
    // No reverse record: the daemon's own host already has one for 127.0.0.1.
    int result = avahi_entry_group_add_address(hostGroup_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                               hostName_.c_str(), &address);
    // Commit runs only after a successful add, so either error code reaches the same failure
    // message.
    if (result >= 0) result = avahi_entry_group_commit(hostGroup_);
    if (result < 0) {
        fail(std::string("Cannot publish the host's address: ") + avahi_strerror(result));
        return false;
    }
    return true;
}

// Does nothing if the poll was never created. Without a host name, only address_ changes and
// nothing is republished.
void ServicePublisher::moveTo(const std::string& address) {
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    address_ = address;
    if (client_ && !hostName_.empty()) publishHost(client_);
    avahi_threaded_poll_unlock(poll_);
}

// Before the client has run, group_ is null and the new text is dropped; the update call's result
// is not checked.
void ServicePublisher::setText(const std::string& text) {
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    if (group_) {
        avahi_entry_group_update_service_txt(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             static_cast<AvahiPublishFlags>(0), name_.c_str(), type_.c_str(), nullptr,
                                             text.c_str(), nullptr);
    }
    avahi_threaded_poll_unlock(poll_);
}

// The reason is stored before settling, so a waiter woken by the notification reads it together
// with the failed state.
void ServicePublisher::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        failureReason_ = std::move(reason);
    }
    settle(State::failed);
}

void ServicePublisher::settle(State state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    // Notifying after the lock is released lets the woken waiter take mutex_ at once.
    settled_.notify_all();
}

ServicePublisher::State ServicePublisher::waitUntilSettled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups; on timeout the answer may still be publishing.
    settled_.wait_for(lock, limit, [this] { return state_ != State::publishing; });
    return state_;
}

ServicePublisher::State ServicePublisher::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string ServicePublisher::failureReason() const {
    std::lock_guard lock(mutex_);
    return failureReason_;
}

}  // namespace zelcora::simulator
