// The terminal's payment jobs: each factory maps its arguments by name onto
// the job's payload and hands back a job that has sent nothing.

#include <zelcora/ZelcoraTerminal.hpp>

#include <utility>

namespace zelcora {

// Needs the terminal to be owned by a shared_ptr, since shared_from_this throws std::bad_weak_ptr
// otherwise; net_.lock() hands create an empty pointer when the network object is already gone.
std::shared_ptr<ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>> ZelcoraTerminal::purchase(
    std::string jobID, std::string customerReferenceNumber, double amount, bool enableReceiptUi, bool enableReversal,
    bool dismissible, std::int64_t terminalTimeout, double timeout) {
    // The payload takes dismissible before enableReversal, the reverse of this method's parameter
    // order; jobID is copied here because it is moved into create in the next statement.
    PurchasePayload payload(jobID, std::move(customerReferenceNumber), amount, enableReceiptUi, dismissible,
                            enableReversal, terminalTimeout);
    return ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>::create(
        net_.lock(), shared_from_this(), std::move(jobID), JobType::purchase, std::move(payload), timeout);
}

std::shared_ptr<ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>> ZelcoraTerminal::refund(
    std::string jobID, std::string originalJobID, double amount, std::string customerReferenceNumber,
    std::optional<std::string> adminPin, bool enableEditableRefundAmountUi, bool enableReceiptUi, bool enableReversal,
    bool dismissible, std::int64_t terminalTimeout, double timeout) {
    // An absent adminPin reaches the payload as an empty string through value_or(""). The
    // payload's order again differs from the method's: amount comes after the reference number,
    // and dismissible comes before enableReversal.
    RefundPayload payload(jobID, std::move(originalJobID), std::move(customerReferenceNumber), amount,
                          enableEditableRefundAmountUi, enableReceiptUi, dismissible, enableReversal, terminalTimeout,
                          std::move(adminPin).value_or(""));
    return ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>::create(
        net_.lock(), shared_from_this(), std::move(jobID), JobType::refund, std::move(payload), timeout);
}

std::shared_ptr<ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>> ZelcoraTerminal::reverse(
    std::string jobID, std::string originalJobID, bool enableReceiptUi, bool dismissible, std::int64_t terminalTimeout,
    double timeout) {
    // A reversal carries no amount: its payload names only the original job and the receipt,
    // dismissal and timeout settings.
    ReversalPayload payload(jobID, std::move(originalJobID), enableReceiptUi, dismissible, terminalTimeout);
    return ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>::create(
        net_.lock(), shared_from_this(), std::move(jobID), JobType::reverse, std::move(payload), timeout);
}

std::shared_ptr<ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>> ZelcoraTerminal::reconcile(
    std::string jobID, std::optional<std::string> adminPin, bool enableReceiptUi, bool dismissible,
    std::int64_t terminalTimeout, double timeout) {
    // As in refund, a missing adminPin is sent as an empty string.
    ReconciliationPayload payload(jobID, enableReceiptUi, dismissible, terminalTimeout,
                                  std::move(adminPin).value_or(""));
    return ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>::create(
        net_.lock(), shared_from_this(), std::move(jobID), JobType::reconcile, std::move(payload), timeout);
}

}  // namespace zelcora
