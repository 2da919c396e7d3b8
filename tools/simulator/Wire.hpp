#pragma once

#include "simulator/Records.hpp"
#include "simulator/Script.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

// The device's side of the wire format: reading what a phone sends and
// building what the device sends. Plain functions over values, no sockets.
namespace zelcora::simulator::wire {

struct OutgoingFrame {
    std::string bytes;
    bool binary = true;
};

// The 21 operations a header may name.
bool isOperation(std::string_view text);

// A fresh message id for the device's own messages.
std::string newMessageId();

// Reads one frame from a phone: parses it, copies id and operation, and notes
// the first thing about its envelope that a phone should not send.
ReceivedFrame inspect(std::string text, bool binary, std::size_t connection);

// The device's metadata with a script's keys laid over it.
boost::json::object mergedMetadata(const boost::json::object& device, const boost::json::object& overrides);

// The final reply to a request: {"header": {id, "request", operation,
// metadata, authInfo}, "payload": "<envelope text>"}, broken as the script says.
OutgoingFrame replyFrame(const std::string& id, const std::string& operation, const std::string& envelopeText,
                         const Script& script, const boost::json::object& deviceMetadata);

// One progress event under a request's id: type "event", a bare-word payload,
// broken as the script says.
OutgoingFrame eventFrame(const std::string& id, const std::string& operation, const std::string& word,
                         const Script& script, const boost::json::object& deviceMetadata);

// A message the device sends on its own (ping, pause, resume, logout).
OutgoingFrame unsolicitedFrame(const std::string& operation, const boost::json::object& metadata);

// A header that carries only new metadata (no operation).
OutgoingFrame metadataUpdateFrame(const boost::json::object& metadata);

}  // namespace zelcora::simulator::wire
