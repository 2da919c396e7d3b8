#include "Networking/RequestTable.hpp"

#include "Utilities/EveryCall.hpp"
#include "Utilities/Utils.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zelcora {

namespace {

// A login (or its one-time password asked again, or verified) opens a
// session of its own: the end of the session it was sent in is not its end.
bool opensSession(std::optional<OperationType> operation) {
    return operation == OperationType::authenticate || operation == OperationType::verify;
}

// Whether a request that waits as `waiting` is what a reply (or a progress
// event) naming `operation` is for.
bool takes(Waiting waiting, std::optional<OperationType> operation, bool isEvent) {
    const bool namesCancel = operation == OperationType::cancel;
    switch (waiting) {
        case Waiting::alone: return true;
        case Waiting::job: return isEvent || !namesCancel;
        case Waiting::cancel: return !isEvent && namesCancel;
    }
    return false;
}

// Eight bytes at a time: an id is mostly a UUID's 36 characters, which the
// library's byte-wise hash takes three times as long over, twice a request.
std::size_t hashOf(std::string_view id) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = id.size() * multiplier;
    std::size_t at = 0;
    for (; at + 8 <= id.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, id.data() + at, 8);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    // An empty view may point nowhere, which memcpy may not be given.
    if (at < id.size()) std::memcpy(&tail, id.data() + at, id.size() - at);
    hash = (hash ^ tail) * multiplier;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

// The slots a table keeps for reuse once every request has ended: past a
// burst of requests, their store is given back.
constexpr std::size_t keptSlots = 1024;

}  // namespace

void RequestTable::add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler,
                       TimePoint deadline, Waiting waiting, std::optional<std::uint64_t> session) {
    const std::size_t hash = hashOf(id);
    std::uint32_t head = first(id, hash);
    if (waiting != Waiting::cancel && head != none) {
        // One still waiting under the id and operation is dropped unanswered.
        bool replaced = false;
        for (std::uint32_t at = head; at != none;) {
            const std::uint32_t next = slots_[at].next;
            if (slots_[at].operation == operation) {
                remove(at);
                replaced = true;
            }
            at = next;
        }
        if (replaced) head = first(id, hash);
    }
    if (heap_.empty() && slots_.size() > keptSlots) {
        slots_ = {};
        freeSlots_ = {};
        buckets_ = {};
        ids_ = 0;
        heap_ = {};
    }
    std::uint32_t slot = 0;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& item = slots_[slot];
    item.id.assign(id);
    item.hash = hash;
    item.operation = operation;
    item.waiting = waiting;
    item.entry.requestHandler = std::move(handler);
    item.deadline = deadline;
    item.serial = ++nextSerial_;
    item.session = opensSession(operation) ? std::nullopt : std::optional<std::uint64_t>(session.value_or(session_));
    item.inFlight = operation && *operation != OperationType::ping;
    item.next = none;
    item.used = true;

    // Last in its id's chain.
    if (head == none) {
        index(slot);
    } else {
        std::uint32_t last = head;
        while (slots_[last].next != none) last = slots_[last].next;
        slots_[last].next = slot;
    }
    heap_.push_back(slot);
    slots_[slot].heapAt = static_cast<std::uint32_t>(heap_.size() - 1);
    siftUp(heap_.size() - 1);
}

std::uint32_t RequestTable::first(std::string_view id) const {
    return first(id, hashOf(id));
}

std::uint32_t RequestTable::first(std::string_view id, std::size_t hash) const {
    if (buckets_.empty()) return none;
    const std::uint32_t bucket = buckets_[bucketOf(id, hash)];
    return bucket == 0 ? none : bucket - 1;
}

std::uint32_t RequestTable::find(std::string_view id, std::optional<OperationType> operation, bool isEvent) const {
    const std::uint32_t head = first(id);
    // The oldest of the frame's own operation first (the oldest cancel for a
    // cancel's reply), then the newest that takes it.
    for (std::uint32_t at = head; at != none; at = slots_[at].next) {
        if (slots_[at].operation == operation && takes(slots_[at].waiting, operation, isEvent)) return at;
    }
    std::uint32_t newest = none;
    for (std::uint32_t at = head; at != none; at = slots_[at].next) {
        if (takes(slots_[at].waiting, operation, isEvent)) newest = at;
    }
    return newest;
}

std::uint32_t RequestTable::newestOf(std::string_view id, OperationType operation) const {
    std::uint32_t newest = none;
    for (std::uint32_t at = first(id); at != none; at = slots_[at].next) {
        if (slots_[at].operation == operation) newest = at;
    }
    return newest;
}

std::uint32_t RequestTable::oldestOf(std::string_view id, std::optional<OperationType> operation) const {
    for (std::uint32_t at = first(id); at != none; at = slots_[at].next) {
        if (slots_[at].operation == operation) return at;
    }
    return none;
}

void RequestTable::registerEvent(const std::string& id, OperationType operation, ReplyHandler handler) {
    if (const std::uint32_t slot = newestOf(id, operation); slot != none) {
        slots_[slot].entry.eventHandler = std::move(handler);
    }
}

ReplyHandler RequestTable::eventHandler(const std::string& id, std::optional<OperationType> operation) const {
    const std::uint32_t slot = find(id, operation, true);
    return slot != none ? slots_[slot].entry.eventHandler : ReplyHandler{};
}

void RequestTable::registerWatch(const std::string& id, OperationType operation, ReplyHandler handler) {
    if (const std::uint32_t slot = newestOf(id, operation); slot != none) slots_[slot].watcher = std::move(handler);
}

ReplyHandler RequestTable::watcher(const std::string& id) const {
    for (std::uint32_t at = first(id); at != none; at = slots_[at].next) {
        if (slots_[at].watcher) return slots_[at].watcher;
    }
    return {};
}

std::optional<RequestTable::Entry> RequestTable::take(const std::string& id, std::optional<OperationType> operation) {
    const std::uint32_t slot = find(id, operation, false);
    if (slot == none) return std::nullopt;
    return remove(slot);
}

std::optional<RequestTable::Entry> RequestTable::takeExactly(const std::string& id,
                                                             std::optional<OperationType> operation) {
    const std::uint32_t slot = oldestOf(id, operation);
    if (slot == none) return std::nullopt;
    return remove(slot);
}

RequestTable::Entry RequestTable::remove(std::uint32_t slot) {
    Slot& item = slots_[slot];
    Entry entry{std::exchange(item.entry.requestHandler, nullptr), std::exchange(item.entry.eventHandler, nullptr)};
    item.watcher = nullptr;

    // Out of its id's chain, and out of the index with the last of them.
    const std::size_t bucket = bucketOf(item.id, item.hash);
    const std::uint32_t head = buckets_[bucket] - 1;
    if (head == slot) {
        if (item.next == none) unindex(bucket);
        else buckets_[bucket] = item.next + 1;
    } else {
        std::uint32_t before = head;
        while (slots_[before].next != slot) before = slots_[before].next;
        slots_[before].next = item.next;
    }

    // Out of the heap: the last deadline takes its place and moves to where
    // it belongs.
    const std::size_t at = item.heapAt;
    const std::uint32_t last = heap_.back();
    heap_.pop_back();
    if (at < heap_.size()) {
        placeInHeap(at, last);
        if (at > 0 && earlier(last, heap_[(at - 1) / 2])) siftUp(at);
        else siftDown(at);
    }

    item.used = false;
    item.next = none;
    item.session.reset();
    freeSlots_.push_back(slot);
    return entry;
}

std::optional<RequestTable::Entry> RequestTable::takeSerial(std::uint32_t slot, std::uint64_t serial) {
    if (slot >= slots_.size() || !slots_[slot].used || slots_[slot].serial != serial) return std::nullopt;
    return remove(slot);
}

void RequestTable::expire(TimePoint now) {
    // One at a time: each answer may add, replace or end requests.
    while (!heap_.empty() && slots_[heap_.front()].deadline <= now) {
        const std::uint32_t slot = heap_.front();
        const std::string line = "Processing time exceeded set timeout for message ID: " + slots_[slot].id;
        auto entry = remove(slot);
        debugPrint(line);
        if (entry.requestHandler) entry.requestHandler(Failure{MessageTransportError::timedOut()});
    }
}

template <class Reaches>
void RequestTable::failWhere(const std::string& reason, Reaches reaches) {
    // By slot and serial: the answers may end, replace or add requests, and
    // reuse the slots of those that ended.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> inFlight;
    for (std::uint32_t at = 0; at < slots_.size(); ++at) {
        const Slot& item = slots_[at];
        if (item.used && item.inFlight && reaches(item)) inFlight.emplace_back(item.serial, at);
    }
    // Oldest first, as they were sent; each answered whatever a handler
    // before it throws.
    std::sort(inFlight.begin(), inFlight.end());
    EveryCall calls;
    for (const auto& [serial, slot] : inFlight) {
        // Ended or replaced by an earlier answer: not a request that was in flight.
        auto entry = takeSerial(slot, serial);
        if (entry && entry->requestHandler) {
            calls([&] { entry->requestHandler(Failure{MessageTransportError::failedToBeReceived(reason)}); });
        }
    }
    calls.rethrow();
}

void RequestTable::failInFlight(const std::string& reason, const std::optional<std::string>& exempting,
                                std::optional<std::uint64_t> upTo) {
    failWhere(reason, [&](const Slot& item) {
        return (!exempting || item.id != *exempting) && (!upTo || item.serial <= *upTo);
    });
}

void RequestTable::failSession(const std::string& reason, std::uint64_t session,
                               const std::vector<std::string>& exempting) {
    // The session and every one it carries, however many logins deep.
    std::vector<std::uint64_t> sessions{session};
    for (std::size_t n = 0; n < sessions.size(); ++n) {
        for (const auto& [replaced, by] : carried_) {
            if (by == sessions[n]) sessions.push_back(replaced);
        }
    }
    // They end here: no later end carries them again.
    std::erase_if(carried_, [&](const auto& pair) {
        return std::find(sessions.begin(), sessions.end(), pair.second) != sessions.end();
    });
    failWhere(reason, [&](const Slot& item) {
        return item.session && std::find(sessions.begin(), sessions.end(), *item.session) != sessions.end() &&
               std::find(exempting.begin(), exempting.end(), item.id) == exempting.end();
    });
}

std::vector<RequestTable::Entry> RequestTable::takeAll() {
    std::vector<Entry> all;
    for (Slot& item : slots_) {
        if (item.used) all.push_back(std::move(item.entry));
    }
    slots_.clear();
    freeSlots_.clear();
    buckets_.clear();
    ids_ = 0;
    heap_.clear();
    return all;
}

std::optional<TimePoint> RequestTable::nextDeadline() const {
    if (heap_.empty()) return std::nullopt;
    return slots_[heap_.front()].deadline;
}

// ---- the index ---------------------------------------------------------------

std::size_t RequestTable::bucketOf(std::string_view id, std::size_t hash) const {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t at = hash & mask;
    while (buckets_[at] != 0) {
        const Slot& item = slots_[buckets_[at] - 1];
        if (item.hash == hash && item.id == id) break;
        at = (at + 1) & mask;
    }
    return at;
}

void RequestTable::index(std::uint32_t slot) {
    // At most half full, so that a look-up ends soon at an empty bucket.
    if ((ids_ + 1) * 2 > buckets_.size()) growIndex();
    buckets_[bucketOf(slots_[slot].id, slots_[slot].hash)] = slot + 1;
    ++ids_;
}

void RequestTable::unindex(std::size_t bucket) {
    // Each entry after the hole that could sit in it moves back into it, so
    // that every look-up still meets its entry before an empty bucket.
    const std::size_t mask = buckets_.size() - 1;
    std::size_t hole = bucket;
    buckets_[hole] = 0;
    for (std::size_t at = (hole + 1) & mask; buckets_[at] != 0; at = (at + 1) & mask) {
        const std::size_t home = slots_[buckets_[at] - 1].hash & mask;
        if (((at - home) & mask) >= ((at - hole) & mask)) {
            buckets_[hole] = buckets_[at];
            buckets_[at] = 0;
            hole = at;
        }
    }
    --ids_;
}

void RequestTable::growIndex() {
    std::vector<std::uint32_t> old = std::exchange(buckets_, std::vector<std::uint32_t>(std::max<std::size_t>(16, buckets_.size() * 2)));
    for (const std::uint32_t entry : old) {
        if (entry != 0) buckets_[bucketOf(slots_[entry - 1].id, slots_[entry - 1].hash)] = entry;
    }
}

// ---- the deadline heap -----------------------------------------------------

bool RequestTable::earlier(std::uint32_t a, std::uint32_t b) const {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    return x.deadline < y.deadline || (x.deadline == y.deadline && x.serial < y.serial);
}

void RequestTable::placeInHeap(std::size_t at, std::uint32_t slot) {
    heap_[at] = slot;
    slots_[slot].heapAt = static_cast<std::uint32_t>(at);
}

void RequestTable::siftUp(std::size_t at) {
    const std::uint32_t slot = heap_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!earlier(slot, heap_[parent])) break;
        placeInHeap(at, heap_[parent]);
        at = parent;
    }
    placeInHeap(at, slot);
}

void RequestTable::siftDown(std::size_t at) {
    const std::uint32_t slot = heap_[at];
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= heap_.size()) break;
        if (child + 1 < heap_.size() && earlier(heap_[child + 1], heap_[child])) ++child;
        if (!earlier(heap_[child], slot)) break;
        placeInHeap(at, heap_[child]);
        at = child;
    }
    placeInHeap(at, slot);
}

}  // namespace zelcora
