#pragma once

// The requests that wait for a reply, by message id: each with its reply
// handler, its progress-event handler, when it times out, and whether it is
// in flight (every request that names an operation but ping). It does no I/O
// and reads no clock: the connection object passes the times in, so its
// rules are tested on their own.
//
// A request whose id is its own is answered by any reply under that id, and
// hears any progress event. A payment job and its cancels share the job's
// message id instead, and only one thing tells their replies apart: whether
// a reply names `cancel`. Such a reply answers the oldest cancel that waits
// and never the job; any other reply under the id answers the job, whatever
// operation it names, and never a cancel, however the device repeats,
// delays or tags its replies. Every progress event under the id is the
// job's. A cancel may also watch for the replies under its id that no
// request takes (it hears the job's late outcome), without ending its wait.
//
// A request ends in exactly one way: taken for its reply, timed out, failed
// with the others in flight, or replaced by a new request of the same id and
// operation (the one end that answers nobody). A second cancel of one job
// waits beside the first instead of replacing it.
//
// Each request belongs to a login session: the one its sender names, or the
// one current when it was added (the connection's user says which,
// setSession), so that the end of a session fails that session's requests,
// whatever their order beside the end, and no other session's. A login's own
// requests belong to none: they open a session of their own. A session that a
// login replaced without ending it is carried by the new one (carry): an end
// of the new one fails its requests too.

#include "Networking/Reply.hpp"
#include "Networking/Timers.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelcora {

// How a request waits under its message id.
enum class Waiting {
    // The id is its own: every reply and progress event under it is for this
    // request.
    alone,
    // A payment job's request, whose id its cancels share: every reply under
    // the id is for it but one naming `cancel`, and so is every progress
    // event.
    job,
    // A cancel of a payment job, under the job's id: only a reply naming
    // `cancel` answers it, the oldest cancel first, and a second cancel waits
    // beside the first.
    cancel,
};

class RequestTable {
public:
    struct Entry {
        ReplyHandler requestHandler;
        ReplyHandler eventHandler;
    };

    // Adds a request of `session` (the current one when none); unless it is a
    // cancel, one still waiting under the same id and operation is dropped
    // unanswered.
    void add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler, TimePoint deadline,
             Waiting waiting = Waiting::alone, std::optional<std::uint64_t> session = std::nullopt);
    // Attaches the progress-event handler of the newest request of
    // `operation` under `id`, replacing an earlier one; does nothing when
    // none waits.
    void registerEvent(const std::string& id, OperationType operation, ReplyHandler handler);
    // A copy of the event handler of the request that a progress event
    // naming `operation` under `id` is for (it may end its own request while
    // it runs); empty when there is none.
    ReplyHandler eventHandler(const std::string& id, std::optional<OperationType> operation) const;
    // Lets the newest request of `operation` under `id` hear, without ending
    // its wait, each reply under `id` that no request takes.
    void registerWatch(const std::string& id, OperationType operation, ReplyHandler handler);
    // A copy of the watching handler of the oldest request under `id` that
    // watches; empty when there is none.
    ReplyHandler watcher(const std::string& id) const;
    // Ends the request under `id` that a reply naming `operation` is for
    // (see above) without answering it, and hands it back; none when no
    // request waits for it.
    std::optional<Entry> take(const std::string& id, std::optional<OperationType> operation);
    // Ends the oldest request under `id` of exactly `operation`, and hands it
    // back; none when no such request waits.
    std::optional<Entry> takeExactly(const std::string& id, std::optional<OperationType> operation);

    // Answers every request due at `now` with timedOut, earliest first.
    void expire(TimePoint now);
    // Tells the requests added until now from those added later.
    std::uint64_t mark() const { return nextSerial_; }
    // The login session that requests added from now on belong to.
    void setSession(std::uint64_t session) { session_ = session; }
    std::uint64_t session() const { return session_; }
    // Session `by` carries session `replaced`, and what that one carries.
    void carry(std::uint64_t replaced, std::uint64_t by) { carried_.emplace_back(replaced, by); }
    // Answers every request in flight now (only those added up to `upTo`,
    // when given), but those under `exempting`, with failedToBeReceived and
    // `reason`. Requests that the answered handlers start meanwhile are not
    // part of it. Every one is answered, whatever a handler throws; the first
    // exception then goes on.
    void failInFlight(const std::string& reason, const std::optional<std::string>& exempting,
                      std::optional<std::uint64_t> upTo = std::nullopt);
    // The same for the requests in flight that belong to `session` or to a
    // session it carries, whenever they were added, but those under the ids
    // in `exempting`.
    void failSession(const std::string& reason, std::uint64_t session, const std::vector<std::string>& exempting);
    // Ends every request, for a connection that goes away.
    std::vector<Entry> takeAll();

    // When the earliest request times out.
    std::optional<TimePoint> nextDeadline() const;
    // How many requests wait, under every id.
    std::size_t size() const { return heap_.size(); }

private:
    // Each request lives in a slot of one store; a request's slot is reused
    // once it ends, its id's text with it, so that a busy pipeline adds and
    // takes requests without allocating. The requests under one id form a
    // chain of slots, oldest first, and an index finds the oldest by its id.
    // The deadlines form a heap of slots, earliest (then oldest) on top.
    static constexpr std::uint32_t none = UINT32_MAX;

    struct Slot {
        std::string id;
        std::size_t hash = 0;  // of the id
        std::optional<OperationType> operation;
        Waiting waiting = Waiting::alone;
        Entry entry;
        ReplyHandler watcher;
        TimePoint deadline;
        std::uint64_t serial = 0;  // rises with every request added: tells the newest and the ones that came later
        std::optional<std::uint64_t> session;  // none for a login
        std::uint32_t next = none;  // the next request under the same id
        std::uint32_t heapAt = 0;   // where in the deadline heap
        bool used = false;
        bool inFlight = false;
    };

    // The oldest request under `id` (of `hash`), none when none waits.
    std::uint32_t first(std::string_view id) const;
    std::uint32_t first(std::string_view id, std::size_t hash) const;
    // The request under `id` that a reply, or a progress event, naming
    // `operation` is for.
    std::uint32_t find(std::string_view id, std::optional<OperationType> operation, bool isEvent) const;
    std::uint32_t newestOf(std::string_view id, OperationType operation) const;
    std::uint32_t oldestOf(std::string_view id, std::optional<OperationType> operation) const;
    // Ends the request in `slot` and hands its handlers back.
    Entry remove(std::uint32_t slot);
    std::optional<Entry> takeSerial(std::uint32_t slot, std::uint64_t serial);
    // Fails, oldest first, the requests in flight that `reaches` picks.
    template <class Reaches>
    void failWhere(const std::string& reason, Reaches reaches);

    // The index from ids to the oldest request under each: open addressing,
    // each bucket a slot number plus one, or zero when empty.
    std::size_t bucketOf(std::string_view id, std::size_t hash) const;
    void index(std::uint32_t slot);
    void unindex(std::size_t bucket);
    void growIndex();

    // The deadline heap.
    bool earlier(std::uint32_t a, std::uint32_t b) const;
    void placeInHeap(std::size_t at, std::uint32_t slot);
    void siftUp(std::size_t at);
    void siftDown(std::size_t at);

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    std::vector<std::uint32_t> buckets_;
    std::size_t ids_ = 0;  // ids in the index
    std::vector<std::uint32_t> heap_;
    std::uint64_t nextSerial_ = 0;
    std::uint64_t session_ = 0;
    // Which session carries which (replaced, by), until one that carries
    // them fails.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> carried_;
};

}  // namespace zelcora
