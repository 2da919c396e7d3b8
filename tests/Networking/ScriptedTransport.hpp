#pragma once

// A WebSocket client that a test scripts: it records what the connection
// object asks of it and lets the test deliver client events, so the
// connection logic runs without sockets.

#include "Networking/WebSocketTransport.hpp"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testsupport {

struct ScriptedClientState {
    WebSocketRequest request;
    WebSocketTransport::EventCallback callback;
    std::vector<std::string> written;
    std::vector<FrameKind> writtenKinds;
    bool connectCalled = false;
    std::optional<std::uint16_t> closedWith;
    bool released = false;
    // Whether write() refuses frames, as a client does whose queue is full,
    // and how it refuses them.
    bool refusesWrites = false;
    WriteOutcome refusal = {WriteOutcome::Kind::queueFull, maxQueuedBytes};
};

class ScriptedTransport final : public WebSocketTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<ScriptedClientState> state) : state_(std::move(state)) {}
    ~ScriptedTransport() override {
        state_->released = true;
        state_->callback = nullptr;
    }

    void setEventCallback(EventCallback callback) override { state_->callback = std::move(callback); }
    void connect() override { state_->connectCalled = true; }
    WriteOutcome write(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) override {
        if (state_->refusesWrites) return state_->refusal;
        std::string bytes;
        frame.appendTo(bytes);
        state_->written.push_back(std::move(bytes));
        state_->writtenKinds.push_back(kind);
        if (written) written();
        return {};
    }
    void close(std::uint16_t code) override { state_->closedWith = code; }

private:
    std::shared_ptr<ScriptedClientState> state_;
};

// Makes scripted clients and keeps their state for the test to inspect.
class ScriptedClients {
public:
    WebSocketFactory factory() {
        return [this](WebSocketRequest request) {
            auto state = std::make_shared<ScriptedClientState>();
            state->request = std::move(request);
            clients_.push_back(state);
            return std::make_unique<ScriptedTransport>(state);
        };
    }

    std::size_t count() const { return clients_.size(); }
    ScriptedClientState& last() { return *clients_.back(); }
    ScriptedClientState& at(std::size_t i) { return *clients_.at(i); }

    // Delivers an event from the newest client, as the real one would.
    void emit(WebSocketEvent::Kind kind, std::string data = {}, std::optional<std::string> error = {}) {
        auto& state = last();
        if (!state.callback) return;
        WebSocketEvent event;
        event.kind = kind;
        event.data = std::move(data);
        event.error = std::move(error);
        auto callback = state.callback;
        callback(event);
    }

    void frame(const boost::json::value& message) { emit(WebSocketEvent::Kind::binary, boost::json::serialize(message)); }

    // The id of the n-th frame the SDK wrote.
    std::string writtenId(std::size_t n) {
        auto v = boost::json::parse(last().written.at(n));
        return std::string(v.at("header").at("id").as_string());
    }

private:
    std::vector<std::shared_ptr<ScriptedClientState>> clients_;
};

// A device's reply: {"header": {...}, "payload": "<text>"} built with
// Boost.JSON directly, independent of the SDK's own encoder.
inline boost::json::object replyFrame(const std::string& id, const std::string& operation,
                                      std::optional<std::string> payload = std::string(R"({"status":"success"})"),
                                      std::optional<std::string> type = std::string("request")) {
    boost::json::object header;
    header["id"] = id;
    if (type) header["type"] = *type;
    header["operation"] = operation;
    boost::json::object frame;
    frame["header"] = header;
    if (payload) frame["payload"] = *payload;
    return frame;
}

inline boost::json::object deviceMetadata() {
    return {{"platform", "Android 14"}, {"device_id", "dev-1"}, {"device_user", "terminal"}, {"os_version", "14"}};
}

}  // namespace zelcora::testsupport
