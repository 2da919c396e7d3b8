// The terminal's four queries of past payments, and the one road they share.

#include <zelcora/TerminalResult.hpp>
#include <zelcora/ZelcoraTerminal.hpp>

#include "Logging/Logging.hpp"
#include "Networking/ReplyReading.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Terminal/TerminalErrorsCoding.hpp"
#include "Terminal/TerminalPayloadsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

// Passed with every log record made here, as the file part of where the record came from.
const std::string sourceFile = fileName(__FILE__);
// One function label for the log records of all four queries, whichever public method started
// them.
constexpr std::string_view performQueryFunction = "performQuery(type:payload:result:timeout:handler:)";

using QueryError = GeneralQueryError<TransactionQueryError>;

// Converts both dates to milliseconds since 1970 and passes page size before page, the order the
// payload's constructor takes them in.
TransactionListPayload listPayload(std::chrono::system_clock::time_point startDate,
                                   std::chrono::system_clock::time_point endDate, std::int64_t page,
                                   std::int64_t pageSize) {
    return TransactionListPayload(pageSize, page, millisecondsSince1970(startDate), millisecondsSince1970(endDate));
}

}  // namespace

// The road all four queries share. It logs the call and refuses at once when the terminal is
// marked disconnected. Otherwise it sends the payload with both tokens and decodes the reply as
// Envelope, whose Response type the handler receives.
template <class Envelope, class Payload>
void ZelcoraTerminal::performQuery(OperationType type, Payload payload, double timeout,
                                   QueryHandler<typename Envelope::Response> handler) {
    using Response = typename Envelope::Response;
    // The handler may release this terminal.
    const auto keepAlive = shared_from_this();
    // Every call is logged first, including one refused just below.
    Logging::logQuery(type, payload, sourceFile, performQueryFunction, __LINE__);

    // The caller hears first, then the outcome is recorded. A failure records
    // what it was made with now: the payload itself is not kept for it.
    auto finish = [type, failureBlock = Logging::queryFailureBlock(payload)](
                      const QueryHandler<Response>& handler, const Result<Response, QueryError>& outcome) {
        // callBack is given the outcome by reference, so the outcome is still whole for the log
        // that follows.
        callBack(handler, outcome);
        if (outcome) {
            // Success logging gets a pointer into the outcome, which is valid only for this call.
            Logging::logQuerySuccess(type, &*outcome, sourceFile, performQueryFunction, __LINE__);
        } else {
            Logging::logQueryFailure(type, failureBlock, outcome.error().description(), sourceFile,
                                     performQueryFunction, __LINE__);
        }
    };
    // isConnected_ is cleared by the disconnection subscription made in create. This refusal goes
    // through finish, so it is logged as a failure.
    if (!isConnected_) {
        const auto refusal = MessageTransportError::failedToBeSent(std::string(constants::terminalDisconnnection));
        return finish(handler, Failure{QueryError::transport(refusal)});
    }
    // Nothing was asked of a device that is gone, so nothing is recorded.
    auto net = net_.lock();
    // A dropped network skips finish: the handler hears connectionGone, but neither a success nor
    // a failure is logged.
    if (!net) return callBack(handler, Result<Response, QueryError>(Failure{connectionGone<QueryError>()}));
    // The message carries the user token and the terminal token. heldReply gets only a weak
    // reference to this terminal, and the request is tagged with the terminal's request session.
    net->request(NetworkMessage<Payload>(type, AuthInfo(userToken_, token_), std::move(payload)), timeout,
                 heldReply(weak_from_this(), [type, handler = std::move(handler), finish = std::move(finish)](
                                                 ZelcoraTerminal&, ReplyResult result) {
                     // The reply is decoded against this operation type, and only its outcome is
                     // passed on to finish.
                     finish(handler, readReply<Envelope, QueryError>(std::move(result), type).outcome);
                 }),
                 internal::Access<ZelcoraTerminal>::requestSession(*this));
}

// Asks for one job's transaction by job ID. terminalTimeout travels in the payload as
// finishTimeOut, while timeout is the wait given to the network request.
void ZelcoraTerminal::getTransaction(const std::string& jobID, bool enableReceiptUi, std::int64_t terminalTimeout,
                                     double timeout, QueryHandler<TransactionQueryResponse> handler) {
    performQuery<AnyQueryResult<TransactionQueryResponse>>(
        OperationType::getTransaction, QueryPayload(jobID, enableReceiptUi, terminalTimeout), timeout,
        std::move(handler));
}

// Same payload as getTransaction, but the reply is decoded as a reconciliation response.
void ZelcoraTerminal::getReconciliation(const std::string& jobID, bool enableReceiptUi, std::int64_t terminalTimeout,
                                        double timeout, QueryHandler<ReconciliationQueryResponse> handler) {
    performQuery<AnyQueryResult<ReconciliationQueryResponse>>(
        OperationType::getReconciliation, QueryPayload(jobID, enableReceiptUi, terminalTimeout), timeout,
        std::move(handler));
}

// Lists transactions between two dates, one page at a time; page and pageSize pass through
// unchanged.
void ZelcoraTerminal::getTransactionList(std::chrono::system_clock::time_point startDate,
                                         std::chrono::system_clock::time_point endDate, std::int64_t page,
                                         std::int64_t pageSize, double timeout,
                                         QueryHandler<TransactionListResponse> handler) {
    performQuery<AnyQueryResult<TransactionListResponse>>(
        OperationType::transactionList, listPayload(startDate, endDate, page, pageSize), timeout, std::move(handler));
}

// The reconciliation counterpart of getTransactionList, built with the same payload.
void ZelcoraTerminal::getReconciliationList(std::chrono::system_clock::time_point startDate,
                                            std::chrono::system_clock::time_point endDate, std::int64_t page,
                                            std::int64_t pageSize, double timeout,
                                            QueryHandler<ReconciliationListResponse> handler) {
    performQuery<AnyQueryResult<ReconciliationListResponse>>(OperationType::reconciliationList,
                                                             listPayload(startDate, endDate, page, pageSize), timeout,
                                                             std::move(handler));
}

}  // namespace zelcora
