#pragma once

// The Avahi side of one service browser, on a thread of its own. Every call
// into Avahi is a D-Bus round trip to the daemon, synchronous, and a daemon
// that hangs holds each one for D-Bus's 25 seconds: none of them may run on
// the main queue, which carries every session of the SDK.

#include "Connectivity/ServiceRecords.hpp"
#include "Connectivity/ServiceTable.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelcora {

// What the search reports. Each function runs on the main queue; a run is
// the number the search was started under, a resolution the one that asked.
struct SearchEvents {
    std::function<void(std::uint64_t run, ServiceIdentity identity)> found;
    std::function<void(std::uint64_t run, RemovedService removed)> removed;
    // isLast: the resolution has ended and reports nothing more.
    std::function<void(std::uint64_t resolution, ResolveResult result, bool isLast)> resolved;
};

// Called on the main queue; each call only hands the work to the search's
// thread and returns at once. Destroying the search hands its teardown to
// that thread as well, which ends once Avahi is done with it.
//
// A forked child holds a copy of the search without its thread, which stays
// with the parent together with the link to the daemon: there the copy does
// nothing, reports nothing, and waits on nothing of the parent's
// (`inherited()`).
//
// Work that fails for a while (the client, the browse, a resolver: a daemon
// that hangs, or that refuses for lack of room) is tried again, each time a
// little later, as long as the search runs.
class AvahiSearch {
public:
    explicit AvahiSearch(SearchEvents events);
    ~AvahiSearch();
    AvahiSearch(const AvahiSearch&) = delete;
    AvahiSearch& operator=(const AvahiSearch&) = delete;

    // Browses for `type` in `domain` under `run`; a running browse ends first.
    void browse(std::uint64_t run, std::string type, std::string domain);
    void stop();

    // Resolves a service with no time limit and goes on watching it, until
    // cancelled or until the service resolves without an address or fails.
    // A service that is not (or no longer) there is resolved once it is
    // found again; meanwhile it holds nothing of the daemon's.
    void resolve(std::uint64_t resolution, ServiceIdentity identity);
    void cancel(std::uint64_t resolution);

    // Whether this process was forked from the one that made the search.
    bool inherited() const;

    // Threads of released searches that are still tearing down, and of live
    // ones: the tests wait for this to come back down.
    static int threadsRunning();

private:
    class Worker;
    std::shared_ptr<Worker> worker_;
    std::uint64_t forks_;  // forkCount() where the search was made
};

}  // namespace zelcora
