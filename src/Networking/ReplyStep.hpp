#pragma once

// The one road of every request's reply, whatever its channel: the
// connection's result, then the channel's envelope decoded, then the reply
// rule, then the caller's answer and the channel's record of it.
//
// A channel brings its envelope (AnyRequestResult over its response record
// and its wire error, which has `transformed`), its public two-level error,
// and for each operation one ReplyStep that says what it records and in
// which order. For example, a query that answers before it records:
//
//   ReplyStep<AnyQueryResult<TransactionQueryResponse>, GeneralQueryError<TransactionQueryError>,
//             TransactionQueryResponse> step{
//       .owner = weak_from_this(),
//       .operation = OperationType::getTransaction,
//       .order = answeredFirst,
//       .answer = handler,
//       .recordFailure = [=](const auto& error, ReplyStage) { logQueryFailure(..., error.description()); },
//       .succeed = [=](TransactionQueryResponse response, const auto& answer) {
//           answer(response);
//           logQuerySuccess(..., response);
//       },
//   };
//   step.send(net_, message, timeout);

#include "Networking/Reply.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <functional>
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

// Whether a channel records a failure before its caller hears of it, after,
// or not at all.
enum class Recording { beforeAnswer, afterAnswer, never };

struct FailureOrder {
    Recording transport;
    Recording decoding;
    Recording rule;
};

// Every failure recorded before its caller hears of it, or after.
inline constexpr FailureOrder recordedFirst{Recording::beforeAnswer, Recording::beforeAnswer, Recording::beforeAnswer};
inline constexpr FailureOrder answeredFirst{Recording::afterAnswer, Recording::afterAnswer, Recording::afterAnswer};

// What a reply's success must carry.
enum class ReplyRule {
    responseRequired,  // the shared rule: a success without a response fails
    emptySuccess,      // logout and the disconnections from a terminal: any success is true
};

template <class Envelope, class Error, class Value, ReplyRule Rule = ReplyRule::responseRequired>
struct ReplyStep {
    using Response = typename Envelope::Response;
    using Success = std::conditional_t<Rule == ReplyRule::emptySuccess, bool, Response>;
    using Answer = std::function<void(Result<Value, Error>)>;
    // The caller's handler as a success step calls it: an empty one is skipped.
    struct CallerAnswer {
        const Answer& handler;
        void operator()(Result<Value, Error> outcome) const { callBack(handler, std::move(outcome)); }
    };

    // The object the reply belongs to: a reply that finds it gone is dropped
    // unanswered, and it is held for the whole step.
    std::weak_ptr<const void> owner{};
    // The request's operation, which a missing response is reported under.
    OperationType operation = OperationType::ping;
    FailureOrder order = recordedFirst;
    // The caller's handler; may be empty.
    Answer answer{};
    // The channel's record of a failure; may be empty.
    std::function<void(const Error&, ReplyStage)> recordFailure{};
    // Runs before anything else on every failure and success (a job sets its
    // status here); may be empty.
    std::function<void(bool succeeded)> settle{};
    // Sees the decoded envelope before the rule, and returns true when it
    // has answered the reply itself (a login's one-time-password step); may
    // be empty.
    std::function<bool(const Envelope&)> beforeRule{};
    // Answers and records a success, in the channel's own order.
    std::function<void(Success, const CallerAnswer&)> succeed{};

    void operator()(ReplyResult result) const {
        const auto held = owner.lock();
        if (!held) return;
        if (!result) return fail(Error(std::move(result.error())), ReplyStage::transport);
        auto envelope = coding::decoded<Envelope>(result->payload);
        if (!envelope) {
            return fail(Error(MessageTransportError::failedToBeParsed(envelope.error().description())),
                        ReplyStage::decoding);
        }
        if (beforeRule && beforeRule(*envelope)) return;
        auto handled = [&] {
            if constexpr (Rule == ReplyRule::emptySuccess) return envelope->handledForLogout();
            else return std::move(*envelope).handled(operation);
        }();
        if (!handled) return fail(asChannelError<Error>(handled.error()), ReplyStage::rule);
        if (settle) settle(true);
        if (succeed) succeed(std::move(*handled), CallerAnswer{answer});
    }

    // Answers and records a failure of `stage`, in the channel's order.
    void fail(const Error& error, ReplyStage stage) const {
        if (settle) settle(false);
        const Recording recording = stage == ReplyStage::transport  ? order.transport
                                    : stage == ReplyStage::decoding ? order.decoding
                                                                    : order.rule;
        if (recording == Recording::beforeAnswer && recordFailure) recordFailure(error, stage);
        callBack(answer, Failure{error});
        if (recording == Recording::afterAnswer && recordFailure) recordFailure(error, stage);
    }

    // Sends `message` with this step as its reply handler. When the
    // connection object is gone the caller hears failedToBeSent at once;
    // nothing is recorded or settled, since the request never began.
    template <class Payload>
    void send(const std::weak_ptr<ZelcoraNetwork>& net, const NetworkMessage<Payload>& message, double timeout) const {
        auto connection = net.lock();
        if (!connection) {
            callBack(answer, Failure{Error(MessageTransportError::failedToBeSent(std::string(constants::invalidObject)))});
            return;
        }
        connection->request(message, timeout, *this);
    }
};

}  // namespace zelcora
