#pragma once

// What the account tests share: the recording analytics client, its events
// on one timeline with the test's own notes (so "the handler ran before the
// event" can be asserted), and a captured console.

#include "Logging/Logger.hpp"
#include "Logging/RecordingTelemetryClients.hpp"
#include "Support/Answers.hpp"
#include "Support/RunQueue.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/AuthenticationErrors.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testsupport {

// "Failure Reason" inside an event's "Properties", when there is one.
inline std::optional<std::string> failureReason(const RecordedEvent& event) {
    if (!event.properties) return std::nullopt;
    auto inner = event.properties->find("Properties");
    if (inner == event.properties->end() || !inner->second.as<Properties>()) return std::nullopt;
    const Properties& p = *inner->second.as<Properties>();
    auto reason = p.find("Failure Reason");
    if (reason == p.end() || !reason->second.as<std::string>()) return std::nullopt;
    return *reason->second.as<std::string>();
}

// Whether an event's base properties hold a block ("User", "Terminal").
inline bool describes(const RecordedEvent& event, std::string_view block) {
    if (!event.properties) return false;
    auto inner = event.properties->find("Properties");
    return inner != event.properties->end() && inner->second.as<Properties>() &&
           inner->second.as<Properties>()->contains(block);
}

// Every analytics event of the process while it lives, on one timeline with
// the test's own notes: an event reads as its name, a note as itself.
class Timeline {
public:
    Timeline() { Logger::shared().resetForTesting(std::make_shared<RecordingAnalyticsClient>(journal_)); }
    ~Timeline() {
        Logger::shared().resetForTesting(std::make_shared<RecordingAnalyticsClient>(std::make_shared<TelemetryJournal>()));
    }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Where handlers write their notes; shared, so a late note is harmless.
    std::shared_ptr<std::vector<std::string>> sharedLines() const {
        return std::shared_ptr<std::vector<std::string>>(journal_, &journal_->order);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        for (const std::string& line : journal_->order) {
            lines.push_back(line.starts_with(eventPrefix) ? line.substr(eventPrefix.size()) : line);
        }
        return lines;
    }
    const std::vector<RecordedEvent>& events() const { return journal_->events; }
    void clear() {
        journal_->order.clear();
        journal_->events.clear();
    }
    // The events named `name`, in order.
    std::vector<RecordedEvent> named(std::string_view name) const {
        std::vector<RecordedEvent> found;
        for (const auto& e : journal_->events) {
            if (e.name == name) found.push_back(e);
        }
        return found;
    }

private:
    static constexpr std::string_view eventPrefix = "event: ";
    std::shared_ptr<TelemetryJournal> journal_ = std::make_shared<TelemetryJournal>();
};

// Every console line while it lives.
class CapturedConsole {
public:
    CapturedConsole() {
        setDebugSink([lines = lines_, mutex = mutex_](std::string_view line) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        });
    }
    ~CapturedConsole() { setDebugSink({}); }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(*mutex_);
        return *lines_;
    }
    bool contains(std::string_view text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// The answers of an authentication or user request.
template <class T>
using AuthAnswers = Answers<AuthResult<T>>;

}  // namespace zelcora::testsupport
