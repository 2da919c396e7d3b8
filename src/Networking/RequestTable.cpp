#include "Networking/RequestTable.hpp"

#include "Utilities/EveryCall.hpp"
#include "Utilities/Utils.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelcora {

namespace {

// A login (or its one-time password asked again, or verified) opens a
// session of its own: the end of the session it was sent in is not its end.
bool opensSession(std::optional<OperationType> operation) {
    return operation == OperationType::authenticate || operation == OperationType::verify;
}

}  // namespace

void RequestTable::add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler,
                       TimePoint deadline, Waiting waiting, std::optional<std::uint64_t> session) {
    if (waiting != Waiting::cancel) {
        while (takeExactly(id, operation)) {
        }
    }
    auto& [key, items] = *entries_.try_emplace(id).first;
    Item item;
    item.operation = operation;
    item.waiting = waiting;
    item.entry.requestHandler = std::move(handler);
    item.serial = ++nextSerial_;
    item.deadline = deadlines_.emplace(deadline, Key{key, item.serial});
    item.inFlight = operation && *operation != OperationType::ping;
    if (!opensSession(operation)) item.session = session.value_or(session_);
    items.push_back(std::move(item));
}

namespace {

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

}  // namespace

RequestTable::Items::const_iterator RequestTable::find(const Items& items, std::optional<OperationType> operation,
                                                      bool isEvent) {
    const auto taking = [&](const Item& item) { return takes(item.waiting, operation, isEvent); };
    // The oldest of the frame's own operation first (the oldest cancel for a
    // cancel's reply), then the newest that takes it.
    auto own = std::find_if(items.begin(), items.end(),
                            [&](const Item& item) { return item.operation == operation && taking(item); });
    if (own != items.end()) return own;
    auto other = std::find_if(items.rbegin(), items.rend(), taking);
    return other != items.rend() ? std::prev(other.base()) : items.end();
}

const RequestTable::Item* RequestTable::find(std::string_view id, std::optional<OperationType> operation,
                                             bool isEvent) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto item = find(it->second, operation, isEvent);
    return item != it->second.end() ? &*item : nullptr;
}

RequestTable::Item* RequestTable::newestOf(std::string_view id, OperationType operation) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto item = std::find_if(it->second.rbegin(), it->second.rend(),
                             [&](const Item& waiting) { return waiting.operation == operation; });
    return item != it->second.rend() ? &*item : nullptr;
}

void RequestTable::registerEvent(const std::string& id, OperationType operation, ReplyHandler handler) {
    if (Item* item = newestOf(id, operation)) item->entry.eventHandler = std::move(handler);
}

ReplyHandler RequestTable::eventHandler(const std::string& id, std::optional<OperationType> operation) const {
    const Item* item = find(id, operation, true);
    return item ? item->entry.eventHandler : ReplyHandler{};
}

void RequestTable::registerWatch(const std::string& id, OperationType operation, ReplyHandler handler) {
    if (Item* item = newestOf(id, operation)) item->watcher = std::move(handler);
}

ReplyHandler RequestTable::watcher(const std::string& id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    for (const Item& item : it->second) {
        if (item.watcher) return item.watcher;
    }
    return {};
}

std::optional<RequestTable::Entry> RequestTable::take(const std::string& id, std::optional<OperationType> operation) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Items& items = it->second;
    auto found = find(items, operation, false);
    if (found == items.end()) return std::nullopt;
    return remove(it, items.begin() + (found - items.cbegin()));
}

std::optional<RequestTable::Entry> RequestTable::takeExactly(const std::string& id,
                                                             std::optional<OperationType> operation) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    auto item = std::find_if(it->second.begin(), it->second.end(),
                             [&](const Item& waiting) { return waiting.operation == operation; });
    if (item == it->second.end()) return std::nullopt;
    return remove(it, item);
}

RequestTable::Entry RequestTable::remove(Entries::iterator at, Items::iterator item) {
    Entry entry = std::move(item->entry);
    deadlines_.erase(item->deadline);
    at->second.erase(item);
    if (at->second.empty()) entries_.erase(at);
    return entry;
}

std::optional<RequestTable::Entry> RequestTable::takeSerial(std::string_view id, std::uint64_t serial) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    auto item = std::find_if(it->second.begin(), it->second.end(),
                             [&](const Item& waiting) { return waiting.serial == serial; });
    if (item == it->second.end()) return std::nullopt;
    return remove(it, item);
}

void RequestTable::expire(TimePoint now) {
    // One at a time: each answer may add, replace or end requests.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        // The id is copied: taking the last request under it ends its entry.
        const std::string id(deadlines_.begin()->second.id);
        auto entry = takeSerial(id, deadlines_.begin()->second.serial);
        debugPrint("Processing time exceeded set timeout for message ID: " + id);
        if (entry->requestHandler) entry->requestHandler(Failure{MessageTransportError::timedOut()});
    }
}

template <class Reaches>
void RequestTable::failWhere(const std::string& reason, Reaches reaches) {
    // Owned ids: the answers may end the entries that the ids were viewed in.
    std::vector<std::pair<std::string, std::uint64_t>> inFlight;
    for (const auto& [id, items] : entries_) {
        for (const Item& item : items) {
            if (item.inFlight && reaches(id, item)) inFlight.emplace_back(id, item.serial);
        }
    }
    // Oldest first, as they were sent; each answered whatever a handler
    // before it throws.
    std::sort(inFlight.begin(), inFlight.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EveryCall calls;
    for (const auto& [id, serial] : inFlight) {
        // Ended or replaced by an earlier answer: not a request that was in flight.
        auto entry = takeSerial(id, serial);
        if (entry && entry->requestHandler) {
            calls([&] { entry->requestHandler(Failure{MessageTransportError::failedToBeReceived(reason)}); });
        }
    }
    calls.rethrow();
}

void RequestTable::failInFlight(const std::string& reason, const std::optional<std::string>& exempting,
                                std::optional<std::uint64_t> upTo) {
    failWhere(reason, [&](const std::string& id, const Item& item) {
        return (!exempting || id != *exempting) && (!upTo || item.serial <= *upTo);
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
    failWhere(reason, [&](const std::string& id, const Item& item) {
        return item.session && std::find(sessions.begin(), sessions.end(), *item.session) != sessions.end() &&
               std::find(exempting.begin(), exempting.end(), id) == exempting.end();
    });
}

std::vector<RequestTable::Entry> RequestTable::takeAll() {
    std::vector<Entry> all;
    for (auto& [id, items] : entries_) {
        for (Item& item : items) all.push_back(std::move(item.entry));
    }
    entries_.clear();
    deadlines_.clear();
    return all;
}

std::optional<TimePoint> RequestTable::nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

}  // namespace zelcora
