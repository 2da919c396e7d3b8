#pragma once

#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/InternalAccess.hpp>
#include <zelcora/OperationType.hpp>
#include <zelcora/TerminalErrors.hpp>
#include <zelcora/TerminalResponses.hpp>
#include <zelcora/ZelcoraJob.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelcora {

class ZelcoraNetwork;
class NetworkSubscription;
struct SessionIdentity;

// The payment terminal that the signed-in user is connected to. Made by the
// authentication object after a terminal connection, a JWT login that
// brought a terminal token, or a session restored from kept tokens; each of
// these makes a new object.
class ZelcoraTerminal : public std::enable_shared_from_this<ZelcoraTerminal> {
public:
    // `net` may be null; the terminal then never hears that it was disconnected.
    static std::shared_ptr<ZelcoraTerminal> create(std::string token, std::string userToken,
                                                   const std::shared_ptr<ZelcoraNetwork>& net);
    ~ZelcoraTerminal();

    ZelcoraTerminal(const ZelcoraTerminal&) = delete;
    ZelcoraTerminal& operator=(const ZelcoraTerminal&) = delete;

    // The terminal token, sent with every request of this terminal.
    const std::string& token() const { return token_; }
    // The user token, sent beside the terminal token.
    const std::string& userToken() const { return userToken_; }
    // True from creation; false once the terminal is known to be disconnected.
    bool isConnected() const { return isConnected_; }

    // ---- payment jobs ------------------------------------------------------
    // Each builds a job in the status created and sends nothing; the job holds
    // this terminal and its connection weakly. What the job sends goes to the
    // device as it is: the device judges the values and gives the flags
    // their effect.
    //   jobID            the application's own id for the job, new for every
    //                    job (a UUID will do): the device keeps the transaction
    //                    under it, getTransaction finds it by it, and a refund
    //                    or reversal names it as its originalJobID. It is not
    //                    the message id, which the job makes itself. The SDK
    //                    keeps no list of the ids it sent: what a job under an
    //                    id already used gets is the device's answer. A device
    //                    that keys its payments by job id, as the simulator
    //                    does, charges such an id nothing: the same request
    //                    again (same kind, amount and references), as after a
    //                    lost reply, is answered with the transaction it
    //                    holds, as it stands now (reversed since, say), a
    //                    purchase's with isNewTransaction() false; any other
    //                    request under it is refused, with a reason that
    //                    names the id.
    //   amount           in units of the currency: 12.5 is 12.50. Money is
    //                    taken in whole hundredths. The SDK neither rounds nor
    //                    checks the amount: it goes as the double it is, in
    //                    the shortest decimal that reads back as that double,
    //                    and a device may refuse one with more than two
    //                    places (the simulator refuses 0.005 and 12.345 with
    //                    invalidRequest, "not a whole number of hundredths").
    //                    A sum computed in double may not be one: 0.1 + 0.2
    //                    goes as 0.30000000000000004. Keep money in whole
    //                    hundredths (an integer) and pass hundredths / 100.0,
    //                    which goes as exactly that amount up to 15 digits.
    //                    Note the order: refund takes it before the
    //                    reference, purchase after.
    //   customerReferenceNumber  the application's own reference, such as
    //                    its invoice number, kept with the transaction.
    //   adminPin         the terminal administrator's PIN, for a device that
    //                    asks for one before it refunds or reconciles (a wrong
    //                    one fails the job with invalidAdminPin); absent, it is
    //                    sent as the empty text.
    //   enableReceiptUi  the device shows the job's receipt on its screen.
    //   enableReversal   the device allows this payment to be reversed.
    //   enableEditableRefundAmountUi  the device lets its user change the
    //                    refund's amount on its screen.
    //   dismissible      the user may dismiss the device's screen for the job.
    //   terminalTimeout  how long the device keeps that screen, in the
    //                    device's own unit; the SDK never waits on it.
    //   timeout          the seconds the job's request, and later its cancel,
    //                    wait for the device's reply. Progress events do not
    //                    extend it: give it time for the whole card reading.

    // A card payment of `amount`.
    std::shared_ptr<ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>> purchase(
        std::string jobID, std::string customerReferenceNumber, double amount, bool enableReceiptUi,
        bool enableReversal, bool dismissible, std::int64_t terminalTimeout, double timeout);
    // Pays `amount` back on the payment that the job `originalJobID` made.
    std::shared_ptr<ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>> refund(
        std::string jobID, std::string originalJobID, double amount, std::string customerReferenceNumber,
        std::optional<std::string> adminPin, bool enableEditableRefundAmountUi, bool enableReceiptUi,
        bool enableReversal, bool dismissible, std::int64_t terminalTimeout, double timeout);
    // Reverses the payment that the job `originalJobID` made, whole.
    std::shared_ptr<ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>> reverse(
        std::string jobID, std::string originalJobID, bool enableReceiptUi, bool dismissible,
        std::int64_t terminalTimeout, double timeout);
    // Settles the payments taken since the last reconciliation.
    std::shared_ptr<ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>> reconcile(
        std::string jobID, std::optional<std::string> adminPin, bool enableReceiptUi, bool dismissible,
        std::int64_t terminalTimeout, double timeout);

    // ---- queries of past payments, and the terminal's own disconnection ----
    // Each handler is answered once: at once when the terminal is no longer
    // connected ("Terminal is not connected.") or the device's connection is
    // gone, otherwise with the reply, its time-out or the connection's failure.
    // A reply that finds the terminal released is dropped unanswered.
    // `timeout` is the seconds to wait for the device's reply. The rest goes
    // to the device as it is: `enableReceiptUi` shows the receipt on the
    // device's screen, `dismissable` lets the user dismiss that screen, and
    // `terminalTimeout` says how long it stays, in the device's own unit (the
    // SDK never waits on it).

    // The receipts of the transaction that the job `jobID` made.
    void getTransaction(const std::string& jobID, bool enableReceiptUi, std::int64_t terminalTimeout, double timeout,
                        QueryHandler<TransactionQueryResponse> handler);
    // The receipt of the reconciliation that the job `jobID` made.
    void getReconciliation(const std::string& jobID, bool enableReceiptUi, std::int64_t terminalTimeout,
                           double timeout, QueryHandler<ReconciliationQueryResponse> handler);
    // One page of the transactions between two dates. The dates travel as
    // whole milliseconds since 1970, truncated toward zero; page and page size
    // go as given.
    void getTransactionList(std::chrono::system_clock::time_point startDate,
                            std::chrono::system_clock::time_point endDate, std::int64_t page, std::int64_t pageSize,
                            double timeout, QueryHandler<TransactionListResponse> handler);
    // One page of the reconciliations between two dates, as above.
    void getReconciliationList(std::chrono::system_clock::time_point startDate,
                               std::chrono::system_clock::time_point endDate, std::int64_t page, std::int64_t pageSize,
                               double timeout, QueryHandler<ReconciliationListResponse> handler);
    // Asks the device to disconnect this terminal: true once it has, and then
    // this terminal and the device hear that it is disconnected. A terminal
    // already disconnected says so to them again and answers true at once.
    void disconnect(bool dismissable, std::int64_t terminalTimeout, double timeout, AuthHandler<bool> handler);

private:
    friend struct internal::Access<ZelcoraTerminal>;

    ZelcoraTerminal(std::string token, std::string userToken, const std::shared_ptr<ZelcoraNetwork>& net);

    // The road of every query: recorded, refused when disconnected, sent
    // with this terminal's tokens, and its reply read as `Envelope`. The
    // payload goes into the message; nothing else keeps it.
    template <class Envelope, class Payload>
    void performQuery(OperationType type, Payload payload, double timeout,
                      QueryHandler<typename Envelope::Response> handler);

    std::string token_;
    std::string userToken_;
    bool isConnected_ = true;
    // The connection of the device the terminal was connected on; its jobs
    // take it from here.
    std::weak_ptr<ZelcoraNetwork> net_;
    std::unique_ptr<NetworkSubscription> subscription_;
    // The login session it joined: its requests belong to it while it lasts.
    std::shared_ptr<const SessionIdentity> session_;
    // The frame from the device in hand when it was made, if any: an end of
    // the terminal that frame decided is not its end.
    std::optional<std::uint64_t> madeInFrame_;
};

}  // namespace zelcora
