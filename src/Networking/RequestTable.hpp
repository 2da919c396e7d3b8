#pragma once

// The requests that wait for a reply, by message id: each with its reply
// handler, its progress-event handler, when it times out, and whether it is
// in flight (every request that names an operation but ping). It does no I/O
// and reads no clock: the connection object passes the times in, so its
// rules are tested on their own.
//
// Several requests may wait under one id when their operations differ: a
// payment job and its cancel share the job's message id, and each waits for
// its own reply with its own deadline. A reply goes to the request of its
// operation under its id (the oldest, when several cancels queue); a reply
// whose operation no request under its id has goes to the newest of them.
//
// A request ends in exactly one way: taken for its reply, timed out, failed
// with the others in flight, or replaced by a new request of the same id and
// operation (the one end that answers nobody). A request that queues instead
// of replacing (a second cancel of one job) waits beside the first.

#include "Networking/Reply.hpp"
#include "Networking/Timers.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelcora {

// What a new request does to one of the same id and operation that waits.
enum class SameRequest { replaces, queues };

class RequestTable {
public:
    struct Entry {
        ReplyHandler requestHandler;
        ReplyHandler eventHandler;
    };

    // Adds a request; by default one still waiting under the same id and
    // operation is dropped unanswered.
    void add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler, TimePoint deadline,
             SameRequest same = SameRequest::replaces);
    // Attaches the progress-event handler of the request added last under
    // `id`, replacing an earlier one; does nothing when none waits.
    void registerEvent(const std::string& id, ReplyHandler handler);
    // A copy of the newest event handler under `id` (it may end its own
    // request while it runs); empty when there is none.
    ReplyHandler eventHandler(const std::string& id) const;
    // Ends the request under `id` that a reply naming `operation` is for
    // (see above) without answering it, and hands it back.
    std::optional<Entry> take(const std::string& id, std::optional<OperationType> operation);
    // Ends the oldest request under `id` of exactly `operation`, and hands it
    // back; none when no such request waits.
    std::optional<Entry> takeExactly(const std::string& id, std::optional<OperationType> operation);

    // Answers every request due at `now` with timedOut, earliest first.
    void expire(TimePoint now);
    // Tells the requests added until now from those added later.
    std::uint64_t mark() const { return nextSerial_; }
    // Answers every request in flight now (only those added up to `upTo`,
    // when given), but those under `exempting`, with failedToBeReceived and
    // `reason`. Requests that the answered handlers start meanwhile are not
    // part of it.
    void failInFlight(const std::string& reason, const std::optional<std::string>& exempting,
                      std::optional<std::uint64_t> upTo = std::nullopt);
    // Ends every request, for a connection that goes away.
    std::vector<Entry> takeAll();

    // When the earliest request times out.
    std::optional<TimePoint> nextDeadline() const;
    // How many requests wait, under every id.
    std::size_t size() const { return deadlines_.size(); }

private:
    // A request's key in the deadline order: its id and its serial number.
    using Key = std::pair<std::string, std::uint64_t>;
    using Deadlines = std::multimap<TimePoint, Key>;

    struct Item {
        std::optional<OperationType> operation;
        Entry entry;
        Deadlines::iterator deadline;
        bool inFlight = false;
        std::uint64_t serial = 0;  // rises with every request added: tells the newest and the ones that came later
    };
    // The requests under one id, oldest first.
    using Items = std::vector<Item>;

    Entry remove(std::unordered_map<std::string, Items>::iterator at, Items::iterator item);
    std::optional<Entry> takeSerial(const Key& key);

    std::unordered_map<std::string, Items> entries_;
    Deadlines deadlines_;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace zelcora
