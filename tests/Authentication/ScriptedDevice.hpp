#pragma once

// A connection object on a scripted WebSocket client and a hand-moved clock,
// connected, with the frames the SDK wrote readable and replies deliverable
// by frame index.

#include "Authentication/AccountsTestSupport.hpp"
#include "Networking/ScriptedTransport.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RunQueue.hpp"

#include <boost/json.hpp>

#include <memory>
#include <string>

namespace zelcora::testsupport {

class ScriptedDevice {
public:
    ScriptedDevice() {
        drain();
        net->connect(1.0, [](bool) {});
        clients.emit(WebSocketEvent::Kind::connected);
    }

    std::size_t sentCount() { return clients.last().written.size(); }
    boost::json::object sent(std::size_t n) { return boost::json::parse(clients.last().written.at(n)).as_object(); }
    // Answers the n-th frame the SDK wrote with `payload` under `operation`.
    void reply(std::size_t n, const std::string& payload, const std::string& operation) {
        clients.frame(replyFrame(clients.writtenId(n), operation, payload));
    }

    ManualClock clock;
    ScriptedClients clients;
    std::shared_ptr<ZelcoraNetwork> net = ZelcoraNetwork::create("10.0.0.5", 8080, clients.factory(), clock);
};

}  // namespace zelcora::testsupport
