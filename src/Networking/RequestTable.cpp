#include "Networking/RequestTable.hpp"

#include "Utilities/Utils.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelcora {

void RequestTable::add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler,
                       TimePoint deadline, SameRequest same) {
    if (same == SameRequest::replaces) {
        while (takeExactly(id, operation)) {
        }
    }
    Item item;
    item.operation = operation;
    item.entry.requestHandler = std::move(handler);
    item.serial = ++nextSerial_;
    item.deadline = deadlines_.emplace(deadline, Key(id, item.serial));
    item.inFlight = operation && *operation != OperationType::ping;
    entries_[id].push_back(std::move(item));
}

void RequestTable::registerEvent(const std::string& id, ReplyHandler handler) {
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.back().entry.eventHandler = std::move(handler);
}

ReplyHandler RequestTable::eventHandler(const std::string& id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    for (auto item = it->second.rbegin(); item != it->second.rend(); ++item) {
        if (item->entry.eventHandler) return item->entry.eventHandler;
    }
    return {};
}

std::optional<RequestTable::Entry> RequestTable::take(const std::string& id, std::optional<OperationType> operation) {
    if (auto exact = takeExactly(id, operation)) return exact;
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return remove(it, std::prev(it->second.end()));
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

RequestTable::Entry RequestTable::remove(std::unordered_map<std::string, Items>::iterator at, Items::iterator item) {
    Entry entry = std::move(item->entry);
    deadlines_.erase(item->deadline);
    at->second.erase(item);
    if (at->second.empty()) entries_.erase(at);
    return entry;
}

std::optional<RequestTable::Entry> RequestTable::takeSerial(const Key& key) {
    auto it = entries_.find(key.first);
    if (it == entries_.end()) return std::nullopt;
    auto item = std::find_if(it->second.begin(), it->second.end(),
                             [&](const Item& waiting) { return waiting.serial == key.second; });
    if (item == it->second.end()) return std::nullopt;
    return remove(it, item);
}

void RequestTable::expire(TimePoint now) {
    // One at a time: each answer may add, replace or end requests.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const Key key = deadlines_.begin()->second;
        auto entry = takeSerial(key);
        debugPrint("Processing time exceeded set timeout for message ID: " + key.first);
        if (entry->requestHandler) entry->requestHandler(Failure{MessageTransportError::timedOut()});
    }
}

void RequestTable::failInFlight(const std::string& reason, const std::optional<std::string>& exempting,
                                std::optional<std::uint64_t> upTo) {
    std::vector<Key> inFlight;
    for (const auto& [id, items] : entries_) {
        if (exempting && id == *exempting) continue;
        for (const Item& item : items) {
            if (item.inFlight && (!upTo || item.serial <= *upTo)) inFlight.emplace_back(id, item.serial);
        }
    }
    // Oldest first, as they were sent.
    std::sort(inFlight.begin(), inFlight.end(), [](const Key& a, const Key& b) { return a.second < b.second; });
    for (const Key& key : inFlight) {
        // Ended or replaced by an earlier answer: not a request that was in flight.
        auto entry = takeSerial(key);
        if (entry && entry->requestHandler) {
            entry->requestHandler(Failure{MessageTransportError::failedToBeReceived(reason)});
        }
    }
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
