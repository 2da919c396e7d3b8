#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::simulator {

// Ways to break the reply to one request (or one of its progress events, see
// Script::struckEvent), for tests of the phone's checks on incoming frames.
// Each keeps the frame's id where it has one, so the request waiting under it
// is the one that sees the broken frame.
enum class Malformation {
    noHeader,       // {"payload": ...} only
    noType,         // header without "type"
    noId,           // header without "id"
    noOperation,    // header without "operation"
    noPayload,      // no "payload" key
    objectPayload,  // the reply envelope as a nested object instead of a string
    badJson,        // bytes that do not parse as JSON
    textFrame,      // the well-formed reply, sent as a text frame
};

// What the device does with the requests of one operation. A default Script
// answers as the device would; each field changes one thing about it.
struct Script {
    // Reply-envelope text sent as the payload string. Absent: the device's own
    // answer (for the account operations, from its account book).
    std::optional<std::string> envelope;
    // Wait before the final reply. Progress events do not wait.
    std::chrono::milliseconds delay{0};
    // Send no final reply at all (progress events are still sent).
    bool silent = false;
    // Extra copies of the final reply, sent right after it.
    std::size_t duplicates = 0;
    // Payment jobs: the outcome in the device's own reply ("approved" or
    // "declined" for a purchase or refund, "finished" or "rejected" for a
    // reversal, "balanced" or "notBalanced" for a reconciliation); absent:
    // the first of the two.
    std::optional<std::string> outcome;
    // Payment jobs: a cancel that comes while the final reply waits does not
    // stop the job; the reply goes out first, as if it had crossed the cancel
    // on the wire, and the cancel finds the job finished.
    bool crossesCancel = false;
    // Bare words sent as progress events (type "event") before the reply.
    std::vector<std::string> events;
    // The struck frame's authorization status; absent leaves "authInfo" out.
    std::optional<std::string> authorization = std::string("authorized");
    // Keys merged over the device's metadata in this reply and its events;
    // a JSON null is sent as null.
    boost::json::object metadata;
    // Send the reply header without "metadata".
    bool withoutMetadata = false;
    // The reply's operation; absent: the request's ("pong" for a ping).
    std::optional<std::string> operation;
    // The progress events' operation; absent: the reply's.
    std::optional<std::string> eventOperation;
    std::optional<Malformation> malformation;
    // The id the struck frame goes under; absent: the request's. Another
    // request's id makes it a reply (or event) addressed to that request.
    std::optional<std::string> id;
    // Which frame the authorization, malformation and id above strike: the
    // final reply, or the progress event at this index (0 the first). The
    // other frames go out as the device's own.
    std::optional<std::size_t> struckEvent;
    // Holds back what comes after the first n progress events (the other
    // events and the final reply, after its delay) until
    // DeviceSimulator::releaseHeld(), so a test can act at that moment.
    std::optional<std::size_t> heldAfterEvents;

    // Named starting points.
    static Script reply(std::string envelopeText);
    static Script success(const boost::json::object& response);
    static Script failure(const std::string& errorType, std::optional<std::string> message = std::nullopt);
    static Script never();
    static Script malformed(Malformation kind);

    // Chainable changes.
    [[nodiscard]] Script after(std::chrono::milliseconds wait) const;
    [[nodiscard]] Script withEvents(std::vector<std::string> words) const;
    // The first n card-reading words, cycling: initializing, reading, ...
    [[nodiscard]] Script withProgress(std::size_t n) const;
    [[nodiscard]] Script withAuthorization(std::optional<std::string> status) const;
    [[nodiscard]] Script withMetadata(boost::json::object overrides) const;
    [[nodiscard]] Script asOperation(std::string replyOperation) const;
    [[nodiscard]] Script eventsAsOperation(std::string operation) const;
    [[nodiscard]] Script withDuplicates(std::size_t copies) const;
    [[nodiscard]] Script withOutcome(std::string status) const;
    [[nodiscard]] Script crossingCancel() const;
    [[nodiscard]] Script underId(std::string otherId) const;
    [[nodiscard]] Script strikingEvent(std::size_t index) const;
    [[nodiscard]] Script heldAfter(std::size_t events) const;
};

// The six error codes of the account operations' failure replies.
inline const std::vector<std::string> authErrorTypes{"busy",          "sessionExpired",     "serverError",
                                                     "invalidStatus", "unsupportedRequest", "requestCancelled"};

// The ten error codes of a payment job's failure replies, and the two of a
// cancellation's.
inline const std::vector<std::string> jobErrorTypes{
    "busy",           "rejected",        "authenticationFailed", "invalidStatus",    "serverError",
    "invalidRequest", "invalidAdminPin", "cancelled",            "requestCancelled", "cancelledWithReversal"};
inline const std::vector<std::string> cancelErrorTypes{"serverError", "serviceDisconnected"};

// The four error codes of the queries' failure replies.
inline const std::vector<std::string> queryErrorTypes{"busy", "authenticationFailed", "invalidStatus", "serverError"};

}  // namespace zelcora::simulator
