#pragma once

// What the terminal device answers when a payment job ends, or when a job is
// cancelled, and the two views through which code that does not know the kind
// of job reaches the receipts and the outcome.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/JobOutcomes.hpp>
#include <zelcora/ReconciliationReceipt.hpp>
#include <zelcora/TransactionReceipt.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelcora {

// A reply that carries transaction receipts: purchase, refund and reversal
// replies, and the single-transaction query's reply.
class TransactionResponse {
public:
    virtual const std::optional<std::vector<TransactionReceipt>>& transactionReceipts() const = 0;

protected:
    // A view, never owned or copied on its own.
    TransactionResponse() = default;
    TransactionResponse(const TransactionResponse&) = default;
    TransactionResponse& operator=(const TransactionResponse&) = default;
    ~TransactionResponse() = default;
};

// A transaction reply that also says whether the payment was approved:
// purchase and refund replies.
class StatusTransactionResponse : public TransactionResponse {
public:
    virtual TransactionStatus status() const = 0;

protected:
    StatusTransactionResponse() = default;
    StatusTransactionResponse(const StatusTransactionResponse&) = default;
    StatusTransactionResponse& operator=(const StatusTransactionResponse&) = default;
    ~StatusTransactionResponse() = default;
};

// The reply of a purchase job.
class PurchaseResponse final : public StatusTransactionResponse {
public:
    PurchaseResponse(TransactionStatus status, std::optional<bool> isNewTransaction,
                     std::optional<std::vector<TransactionReceipt>> transactionReceipts)
        : status_(status), isNewTransaction_(isNewTransaction), transactionReceipts_(std::move(transactionReceipts)) {}

    TransactionStatus status() const override { return status_; }
    // True when the device took a new payment for this job; false when it
    // answered a job id it already held a payment under (see jobID at
    // ZelcoraTerminal's job factories): nothing was charged this time, and
    // the receipts are that payment's, as it stands now. Absent when the
    // device does not say. The SDK does not read it: a till books the
    // payment of a job id once, and an approved status() with this false is
    // no second payment.
    const std::optional<bool>& isNewTransaction() const { return isNewTransaction_; }
    const std::optional<std::vector<TransactionReceipt>>& transactionReceipts() const override {
        return transactionReceipts_;
    }

private:
    friend struct coding::Fields<PurchaseResponse>;
    friend struct coding::Access;
    PurchaseResponse() = default;

    TransactionStatus status_{};
    std::optional<bool> isNewTransaction_;
    std::optional<std::vector<TransactionReceipt>> transactionReceipts_;
};

// The reply of a refund job.
class RefundResponse final : public StatusTransactionResponse {
public:
    RefundResponse(TransactionStatus status, std::optional<std::vector<TransactionReceipt>> transactionReceipts)
        : status_(status), transactionReceipts_(std::move(transactionReceipts)) {}

    TransactionStatus status() const override { return status_; }
    const std::optional<std::vector<TransactionReceipt>>& transactionReceipts() const override {
        return transactionReceipts_;
    }

private:
    friend struct coding::Fields<RefundResponse>;
    friend struct coding::Access;
    RefundResponse() = default;

    TransactionStatus status_{};
    std::optional<std::vector<TransactionReceipt>> transactionReceipts_;
};

// The reply of a reversal job. Its outcome is a ReversalStatus, so it is a
// TransactionResponse but not a StatusTransactionResponse.
class ReversalResponse final : public TransactionResponse {
public:
    ReversalResponse(ReversalStatus status, std::optional<std::vector<TransactionReceipt>> transactionReceipts)
        : status_(status), transactionReceipts_(std::move(transactionReceipts)) {}

    ReversalStatus status() const { return status_; }
    const std::optional<std::vector<TransactionReceipt>>& transactionReceipts() const override {
        return transactionReceipts_;
    }

private:
    friend struct coding::Fields<ReversalResponse>;
    friend struct coding::Access;
    ReversalResponse() = default;

    ReversalStatus status_{};
    std::optional<std::vector<TransactionReceipt>> transactionReceipts_;
};

// The reply of a reconciliation job.
class ReconciliationResponse {
public:
    ReconciliationResponse(ReconciliationStatus status, std::optional<ReconciliationReceipt> reconcileReceipt)
        : status_(status), reconcileReceipt_(std::move(reconcileReceipt)) {}

    ReconciliationStatus status() const { return status_; }
    const std::optional<ReconciliationReceipt>& reconcileReceipt() const { return reconcileReceipt_; }

private:
    friend struct coding::Fields<ReconciliationResponse>;
    friend struct coding::Access;
    ReconciliationResponse() = default;

    ReconciliationStatus status_{};
    std::optional<ReconciliationReceipt> reconcileReceipt_;
};

// The reply to a job's cancellation. The job identifier is passed on as the
// device sent it; it is not checked against the cancelled job.
class JobCancellationResponse {
public:
    explicit JobCancellationResponse(std::string jobID) : jobID_(std::move(jobID)) {}

    const std::string& jobID() const { return jobID_; }

private:
    friend struct coding::Fields<JobCancellationResponse>;
    friend struct coding::Access;
    JobCancellationResponse() = default;

    std::string jobID_;
};

}  // namespace zelcora
