/*
 * Builds Script values. The static factories start from a default Script and set one thing: the
 * reply envelope text, silence or a malformation. Each chainable method copies *this, changes one
 * field and returns the copy, so calls compose, as in success(r).after(wait).withProgress(3), and
 * never alter the Script they were called on.
 */
#include "simulator/Script.hpp"

#include "simulator/Envelopes.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <string_view>

namespace zelcora::simulator {

Script Script::reply(std::string envelopeText) {
    Script s;
    s.envelope = std::move(envelopeText);
    return s;
}

Script Script::success(const boost::json::object& response) {
    // The envelope is serialized here, so the Script carries the finished reply text rather than
    // the JSON object.
    return reply(boost::json::serialize(envelope::success(response)));
}

Script Script::failure(const std::string& errorType, std::optional<std::string> message) {
    return reply(boost::json::serialize(envelope::failure(errorType, message)));
}

Script Script::never() {
    Script s;
    s.silent = true;
    return s;
}

Script Script::malformed(Malformation kind) {
    Script s;
    s.malformation = kind;
    return s;
}

Script Script::after(std::chrono::milliseconds wait) const {
    Script s = *this;
    s.delay = wait;
    return s;
}

Script Script::withEvents(std::vector<std::string> words) const {
    Script s = *this;
    s.events = std::move(words);
    return s;
}

Script Script::withProgress(std::size_t n) const {
    static constexpr std::array<std::string_view, 6> words{"initializing", "reading", "processing",
                                                           "online",       "pin",     "approved"};
    Script s = *this;
    // Drops any words an earlier withEvents set, so withProgress replaces the events rather than
    // appending to them.
    s.events.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // Cycles through the six words: n = 8 gives all six in order, then initializing and
        // reading again; n = 0 leaves no events.
        s.events.emplace_back(words[i % words.size()]);
    }
    return s;
}

Script Script::withAuthorization(std::optional<std::string> status) const {
    Script s = *this;
    s.authorization = std::move(status);
    return s;
}

Script Script::withMetadata(boost::json::object overrides) const {
    Script s = *this;
    // Replaces any overrides an earlier withMetadata set, rather than combining with them.
    s.metadata = std::move(overrides);
    return s;
}

Script Script::asOperation(std::string replyOperation) const {
    Script s = *this;
    s.operation = std::move(replyOperation);
    return s;
}

Script Script::eventsAsOperation(std::string operation) const {
    Script s = *this;
    s.eventOperation = std::move(operation);
    return s;
}

Script Script::withDuplicates(std::size_t copies) const {
    Script s = *this;
    s.duplicates = copies;
    return s;
}

Script Script::withOutcome(std::string status) const {
    Script s = *this;
    s.outcome = std::move(status);
    return s;
}

Script Script::crossingCancel() const {
    Script s = *this;
    s.crossesCancel = true;
    return s;
}

Script Script::underId(std::string otherId) const {
    Script s = *this;
    s.id = std::move(otherId);
    return s;
}

Script Script::strikingEvent(std::size_t index) const {
    Script s = *this;
    s.struckEvent = index;
    return s;
}

Script Script::heldAfter(std::size_t events) const {
    Script s = *this;
    s.heldAfterEvents = events;
    return s;
}

}  // namespace zelcora::simulator
