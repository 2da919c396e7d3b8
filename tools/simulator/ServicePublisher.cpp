#include "simulator/ServicePublisher.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <utility>

namespace zelcora::simulator {

// Avahi calls these on its poll thread, holding the poll's lock.
struct PublisherEvents {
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
            break;
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }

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

ServicePublisher::ServicePublisher(std::string name, std::string type, std::uint16_t port)
    : name_(std::move(name)), type_(std::move(type)), port_(port) {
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
    if (avahi_threaded_poll_start(poll_) < 0) fail("Cannot start Avahi's poll thread.");
}

ServicePublisher::~ServicePublisher() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    // Freeing the client drops its entry group, which withdraws the service.
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
}

void ServicePublisher::publish(AvahiClient* client) {
    if (!group_) group_ = avahi_entry_group_new(client, &PublisherEvents::groupState, this);
    if (!group_) {
        fail(std::string("Cannot create an entry group: ") + avahi_strerror(avahi_client_errno(client)));
        return;
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    const int added = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiPublishFlags>(0), name_.c_str(), type_.c_str(),
                                                    nullptr, nullptr, port_, nullptr);
    if (added < 0) {
        fail(std::string("Cannot add the service: ") + avahi_strerror(added));
        return;
    }
    if (const int committed = avahi_entry_group_commit(group_); committed < 0)
        fail(std::string("Cannot commit the service: ") + avahi_strerror(committed));
}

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
    settled_.notify_all();
}

ServicePublisher::State ServicePublisher::waitUntilSettled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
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
