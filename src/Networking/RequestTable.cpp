#include "Networking/RequestTable.hpp"

#include "Utilities/Utils.hpp"

#include <utility>
#include <vector>

namespace zelcora {

void RequestTable::add(const std::string& id, std::optional<OperationType> operation, ReplyHandler handler,
                       TimePoint deadline) {
    take(id);
    Item item;
    item.entry.requestHandler = std::move(handler);
    item.deadline = deadlines_.emplace(deadline, id);
    item.inFlight = operation && *operation != OperationType::ping;
    item.generation = ++nextGeneration_;
    entries_.emplace(id, std::move(item));
}

void RequestTable::registerEvent(const std::string& id, ReplyHandler handler) {
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.entry.eventHandler = std::move(handler);
}

ReplyHandler RequestTable::eventHandler(const std::string& id) const {
    auto it = entries_.find(id);
    return it != entries_.end() ? it->second.entry.eventHandler : ReplyHandler{};
}

std::optional<RequestTable::Entry> RequestTable::take(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second.entry);
    deadlines_.erase(it->second.deadline);
    entries_.erase(it);
    return entry;
}

void RequestTable::expire(TimePoint now) {
    // One at a time: each answer may add, replace or end requests.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::string id = deadlines_.begin()->second;
        auto entry = take(id);
        debugPrint("Processing time exceeded set timeout for message ID: " + id);
        if (entry->requestHandler) entry->requestHandler(Failure{MessageTransportError::timedOut()});
    }
}

void RequestTable::failInFlight(const std::string& reason, const std::optional<std::string>& exempting) {
    std::vector<std::pair<std::string, std::uint64_t>> inFlight;
    for (const auto& [id, item] : entries_) {
        if (item.inFlight && !(exempting && id == *exempting)) inFlight.emplace_back(id, item.generation);
    }
    for (const auto& [id, generation] : inFlight) {
        auto it = entries_.find(id);
        // Ended or replaced by an earlier answer: not the request that was in flight.
        if (it == entries_.end() || it->second.generation != generation) continue;
        auto entry = take(id);
        if (entry->requestHandler) {
            entry->requestHandler(Failure{MessageTransportError::failedToBeReceived(reason)});
        }
    }
}

std::vector<RequestTable::Entry> RequestTable::takeAll() {
    std::vector<Entry> all;
    for (auto& [id, item] : entries_) all.push_back(std::move(item.entry));
    entries_.clear();
    deadlines_.clear();
    return all;
}

std::optional<TimePoint> RequestTable::nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

}  // namespace zelcora
