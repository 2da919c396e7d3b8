#pragma once

// How every channel reads a reply: the connection's result, then the
// channel's envelope decoded, then the reply rule. What the channel then does
// with the outcome (its status, its caller's answer, its record) it writes
// out itself, top to bottom, in its own order. For example a query, which
// answers before it records:
//
//   net->request(message, timeout, heldReply(weak_from_this(), [=](ZelcoraTerminal&, ReplyResult result) {
//       auto reading = readReply<AnyQueryResult<Response>, QueryError>(std::move(result), type);
//       callBack(handler, reading.outcome);
//       if (reading.outcome) logQuerySuccess(...); else logQueryFailure(..., reading.outcome.error().description());
//   }));
//
// A channel brings its envelope (AnyRequestResult over its response record
// and its wire error, which has `transformed`) and its public two-level error.

#include "Networking/Reply.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zelcora {

// Where a failure arose.
enum class ReplyStage {
    transport,  // the connection gave no usable reply
    decoding,   // the reply is not the channel's envelope
    rule,       // the device said success without a response, or failure
};

// What a reply's success must carry.
enum class ReplyRule {
    responseRequired,  // the shared rule: a success without a response fails
    emptySuccess,      // logout and the disconnections from a terminal: any success is true
};

// What a channel reads of a reply, and, for a failure, where it arose.
template <class Value, class Error>
struct ReplyReading {
    Result<Value, Error> outcome;
    ReplyStage stage = ReplyStage::rule;

    bool succeeded() const { return outcome.has_value(); }
};

// The reply's envelope, or why there is none.
template <class Envelope, class Error>
ReplyReading<Envelope, Error> readEnvelope(ReplyResult result) {
    if (!result) return {Failure{Error(std::move(result.error()))}, ReplyStage::transport};
    auto envelope = coding::decoded<Envelope>(result->payload);
    if (!envelope) {
        return {Failure{Error(MessageTransportError::failedToBeParsed(envelope.error().description()))},
                ReplyStage::decoding};
    }
    return {std::move(*envelope), ReplyStage::rule};
}

// The value a channel's success carries under a reply rule.
template <class Envelope, ReplyRule Rule>
using RuleValue = std::conditional_t<Rule == ReplyRule::emptySuccess, bool, typename Envelope::Response>;

// The reply rule over a decoded envelope, for a request of `operation`.
template <class Error, ReplyRule Rule = ReplyRule::responseRequired, class Envelope>
ReplyReading<RuleValue<Envelope, Rule>, Error> applyRule(Envelope envelope, OperationType operation) {
    auto handled = [&] {
        if constexpr (Rule == ReplyRule::emptySuccess) return envelope.handledForLogout();
        else return std::move(envelope).handled(operation);
    }();
    if (!handled) return {Failure{asChannelError<Error>(handled.error())}, ReplyStage::rule};
    return {std::move(*handled), ReplyStage::rule};
}

// Both steps: what a reply to a request of `operation` tells its channel.
template <class Envelope, class Error, ReplyRule Rule = ReplyRule::responseRequired>
ReplyReading<RuleValue<Envelope, Rule>, Error> readReply(ReplyResult result, OperationType operation) {
    auto envelope = readEnvelope<Envelope, Error>(std::move(result));
    if (!envelope.succeeded()) return {Failure{std::move(envelope.outcome.error())}, envelope.stage};
    return applyRule<Error, Rule>(std::move(*envelope.outcome), operation);
}

// What a request hears whose connection object is gone: it never began.
template <class Error>
Error connectionGone() {
    return Error(MessageTransportError::failedToBeSent(std::string(constants::invalidObject)));
}

// The reply handler of a request that `owner` sent: a reply that finds the
// owner gone is dropped unanswered; otherwise the owner is held while
// `onReply(owner, result)` runs, whatever the handlers it calls let go of.
template <class Owner, class OnReply>
ReplyHandler heldReply(std::weak_ptr<Owner> owner, OnReply onReply) {
    return [owner = std::move(owner), onReply = std::move(onReply)](ReplyResult result) {
        if (auto held = owner.lock()) onReply(*held, std::move(result));
    };
}

}  // namespace zelcora
