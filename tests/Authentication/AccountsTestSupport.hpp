#pragma once

// What the account tests share: a recording analytics client whose events
// land on one timeline with the test's own notes (so "the handler ran before
// the event" can be asserted), a captured console, and outcome holders.

#include "Logging/AnalyticsClient.hpp"
#include "Logging/Logger.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/MainQueue.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testing {

struct RecordedEvent {
    std::string name;
    std::optional<Properties> properties;

    // "Failure Reason" inside "Properties", when there is one.
    std::optional<std::string> failureReason() const {
        if (!properties) return std::nullopt;
        auto inner = properties->find("Properties");
        if (inner == properties->end() || !inner->second.as<Properties>()) return std::nullopt;
        const Properties& p = *inner->second.as<Properties>();
        auto reason = p.find("Failure Reason");
        if (reason == p.end() || !reason->second.as<std::string>()) return std::nullopt;
        return *reason->second.as<std::string>();
    }
    // Whether the base properties describe a user / a terminal.
    bool describes(std::string_view block) const {
        if (!properties) return false;
        auto inner = properties->find("Properties");
        return inner != properties->end() && inner->second.as<Properties>() &&
               inner->second.as<Properties>()->contains(block);
    }
    std::optional<std::string> function() const {
        if (!properties) return std::nullopt;
        auto context = properties->find("Context");
        if (context == properties->end() || !context->second.as<Properties>()) return std::nullopt;
        auto f = context->second.as<Properties>()->find("Function");
        if (f == context->second.as<Properties>()->end() || !f->second.as<std::string>()) return std::nullopt;
        return *f->second.as<std::string>();
    }
};

// Receives every analytics event of the process while a Timeline lives.
class RecordingAnalytics final : public AnalyticsClient {
public:
    void setup(const AnalyticsConfiguration&) override {}
    void record(std::string_view name, std::optional<Properties> properties) override {
        events.push_back({std::string(name), std::move(properties)});
        if (timeline) timeline->push_back(std::string(name));
    }

    std::vector<RecordedEvent> events;
    std::shared_ptr<std::vector<std::string>> timeline;
};

// Events and the test's notes, in the order they happened.
class Timeline {
public:
    Timeline() {
        client_->timeline = lines_;
        Logger::shared().resetForTesting(client_);
    }
    ~Timeline() { Logger::shared().resetForTesting(std::make_shared<RecordingAnalytics>()); }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    void note(std::string line) { lines_->push_back(std::move(line)); }
    const std::vector<std::string>& lines() const { return *lines_; }
    std::shared_ptr<std::vector<std::string>> sharedLines() const { return lines_; }
    const std::vector<RecordedEvent>& events() const { return client_->events; }
    void clear() {
        lines_->clear();
        client_->events.clear();
    }
    // The events named `name`, in order.
    std::vector<RecordedEvent> named(std::string_view name) const {
        std::vector<RecordedEvent> found;
        for (const auto& e : client_->events) {
            if (e.name == name) found.push_back(e);
        }
        return found;
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<RecordingAnalytics> client_ = std::make_shared<RecordingAnalytics>();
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

// The text a failure reads as: the transport error's description, the
// authentication error's, or "auth: none".
inline std::string describe(const GeneralAuthenticationError& error) {
    if (const auto* transport = error.transportError()) return transport->description();
    if (const auto* auth = error.authError()) return auth->description();
    return "auth: none";
}

// Every answer a handler received; shared, so a late answer after the
// test's scope is harmless.
template <class T>
struct Answers {
    std::shared_ptr<std::vector<AuthResult<T>>> results = std::make_shared<std::vector<AuthResult<T>>>();

    // With a timeline, each answer also notes "handler" on it.
    AuthHandler<T> handler(const Timeline* timeline = nullptr) {
        std::shared_ptr<std::vector<std::string>> lines;
        if (timeline) lines = timeline->sharedLines();
        return [results = results, lines](AuthResult<T> r) {
            if (lines) lines->push_back("handler");
            results->push_back(std::move(r));
        };
    }
    std::size_t count() const { return results->size(); }
    const AuthResult<T>& first() const { return results->at(0); }
    std::string failure() const { return describe(results->at(0).error()); }
};

inline void drain() {
    mainQueue().restart();
    mainQueue().poll();
}

// Runs the main queue until `done` holds or `limit` passes.
template <class Predicate>
bool runUntil(Predicate done, std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        mainQueue().restart();
        mainQueue().run_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zelcora::testing
