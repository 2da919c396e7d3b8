#pragma once

// The requests that wait for a reply, by message id: each with its reply
// handler, its progress-event handler, when it times out, and whether it is
// in flight (every request that names an operation but ping). It does no I/O
// and reads no clock: the connection object passes the times in, so its
// rules are tested on their own.
//
// An entry ends in exactly one way: taken for its reply, timed out, failed
// with the others in flight, or replaced by a new request under its id (the
// one end that answers nobody).

#include "Networking/Reply.hpp"
#include "Networking/Timers.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelcora {

class RequestTable {
public:
    struct Entry {
        ReplyHandler requestHandler;
        ReplyHandler eventHandler;
    };

    // Adds a request; one still waiting under the same id is dropped unanswered.
    void add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler, TimePoint deadline);
    // Attaches the progress-event handler of the request waiting under `id`,
    // replacing an earlier one; does nothing when none waits.
    void registerEvent(const std::string& id, ReplyHandler handler);
    // A copy of the event handler under `id` (it may end its own entry while
    // it runs); empty when there is none.
    ReplyHandler eventHandler(const std::string& id) const;
    // Ends the request under `id` without answering it, and hands it back.
    std::optional<Entry> take(const std::string& id);

    // Answers every request due at `now` with timedOut, earliest first.
    void expire(TimePoint now);
    // Answers every request in flight now, but `exempting`, with
    // failedToBeReceived and `reason`. Requests that the answered handlers
    // start meanwhile are not part of it.
    void failInFlight(const std::string& reason, const std::optional<std::string>& exempting);
    // Ends every request, for a connection that goes away.
    std::vector<Entry> takeAll();

    // When the earliest request times out.
    std::optional<TimePoint> nextDeadline() const;
    std::size_t size() const { return entries_.size(); }

private:
    using Deadlines = std::multimap<TimePoint, std::string>;

    struct Item {
        Entry entry;
        Deadlines::iterator deadline;
        bool inFlight = false;
        std::uint64_t generation = 0;  // tells apart the entries one id had over time
    };

    std::unordered_map<std::string, Item> entries_;
    Deadlines deadlines_;
    std::uint64_t nextGeneration_ = 0;
};

}  // namespace zelcora
