#pragma once

// What a payment job asks of the terminal device: the payload of each job's
// request, and the three views through which code that does not know the kind
// of job reads what several payloads share.

#include <zelcora/CodingAccess.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// Every job payload: the job id the application chose.
class JobPayload {
public:
    virtual const std::string& jobID() const = 0;

protected:
    // A view, never owned or copied on its own.
    JobPayload() = default;
    JobPayload(const JobPayload&) = default;
    JobPayload& operator=(const JobPayload&) = default;
    ~JobPayload() = default;
};

// A payload that moves money: purchase and refund.
class TransactionJobPayload : public virtual JobPayload {
public:
    virtual const std::string& customerReferenceNumber() const = 0;
    virtual double amount() const = 0;

protected:
    TransactionJobPayload() = default;
    TransactionJobPayload(const TransactionJobPayload&) = default;
    TransactionJobPayload& operator=(const TransactionJobPayload&) = default;
    ~TransactionJobPayload() = default;
};

// A payload that points to an earlier job: refund and reversal.
class ReferenceJobPayload : public virtual JobPayload {
public:
    virtual const std::string& originalJobID() const = 0;

protected:
    ReferenceJobPayload() = default;
    ReferenceJobPayload(const ReferenceJobPayload&) = default;
    ReferenceJobPayload& operator=(const ReferenceJobPayload&) = default;
    ~ReferenceJobPayload() = default;
};

// The payloads keep what they are given unchanged; the device judges it.
// `enableUiDismiss` is the only field that may be absent, and is then left
// out of the request. `finishTimeOut` is how long the device keeps its screen
// for the job, in the device's own unit; the SDK never waits on it. The
// fields are those of ZelcoraTerminal's job factories (ZelcoraTerminal.hpp),
// `enableUiDismiss` being their `dismissible` and `finishTimeOut` their
// `terminalTimeout`.

class PurchasePayload final : public TransactionJobPayload {
public:
    PurchasePayload(std::string jobID, std::string customerReferenceNumber, double amount, bool enableReceiptUi,
                    std::optional<bool> enableUiDismiss, bool enableReversal, std::int64_t finishTimeOut)
        : jobID_(std::move(jobID)),
          customerReferenceNumber_(std::move(customerReferenceNumber)),
          amount_(amount),
          enableReceiptUi_(enableReceiptUi),
          enableUiDismiss_(enableUiDismiss),
          enableReversal_(enableReversal),
          finishTimeOut_(finishTimeOut) {}

    const std::string& jobID() const override { return jobID_; }
    const std::string& customerReferenceNumber() const override { return customerReferenceNumber_; }
    double amount() const override { return amount_; }
    bool enableReceiptUi() const { return enableReceiptUi_; }
    const std::optional<bool>& enableUiDismiss() const { return enableUiDismiss_; }
    bool enableReversal() const { return enableReversal_; }
    std::int64_t finishTimeOut() const { return finishTimeOut_; }

private:
    friend struct coding::Fields<PurchasePayload>;
    friend struct coding::Access;
    PurchasePayload() = default;

    std::string jobID_;
    std::string customerReferenceNumber_;
    double amount_ = 0;
    bool enableReceiptUi_ = false;
    std::optional<bool> enableUiDismiss_;
    bool enableReversal_ = false;
    std::int64_t finishTimeOut_ = 0;
};

class RefundPayload final : public TransactionJobPayload, public ReferenceJobPayload {
public:
    RefundPayload(std::string jobID, std::string originalJobID, std::string customerReferenceNumber, double amount,
                  bool enableEditableRefundAmountUi, bool enableReceiptUi, std::optional<bool> enableUiDismiss,
                  bool enableReversal, std::int64_t finishTimeOut, std::string adminPin)
        : jobID_(std::move(jobID)),
          originalJobID_(std::move(originalJobID)),
          customerReferenceNumber_(std::move(customerReferenceNumber)),
          amount_(amount),
          enableEditableRefundAmountUi_(enableEditableRefundAmountUi),
          enableReceiptUi_(enableReceiptUi),
          enableUiDismiss_(enableUiDismiss),
          enableReversal_(enableReversal),
          finishTimeOut_(finishTimeOut),
          adminPin_(std::move(adminPin)) {}

    const std::string& jobID() const override { return jobID_; }
    const std::string& originalJobID() const override { return originalJobID_; }
    const std::string& customerReferenceNumber() const override { return customerReferenceNumber_; }
    double amount() const override { return amount_; }
    bool enableEditableRefundAmountUi() const { return enableEditableRefundAmountUi_; }
    bool enableReceiptUi() const { return enableReceiptUi_; }
    const std::optional<bool>& enableUiDismiss() const { return enableUiDismiss_; }
    bool enableReversal() const { return enableReversal_; }
    std::int64_t finishTimeOut() const { return finishTimeOut_; }
    const std::string& adminPin() const { return adminPin_; }

private:
    friend struct coding::Fields<RefundPayload>;
    friend struct coding::Access;
    RefundPayload() = default;

    std::string jobID_;
    std::string originalJobID_;
    std::string customerReferenceNumber_;
    double amount_ = 0;
    bool enableEditableRefundAmountUi_ = false;
    bool enableReceiptUi_ = false;
    std::optional<bool> enableUiDismiss_;
    bool enableReversal_ = false;
    std::int64_t finishTimeOut_ = 0;
    std::string adminPin_;
};

class ReversalPayload final : public ReferenceJobPayload {
public:
    ReversalPayload(std::string jobID, std::string originalJobID, bool enableReceiptUi,
                    std::optional<bool> enableUiDismiss, std::int64_t finishTimeOut)
        : jobID_(std::move(jobID)),
          originalJobID_(std::move(originalJobID)),
          enableReceiptUi_(enableReceiptUi),
          enableUiDismiss_(enableUiDismiss),
          finishTimeOut_(finishTimeOut) {}

    const std::string& jobID() const override { return jobID_; }
    const std::string& originalJobID() const override { return originalJobID_; }
    bool enableReceiptUi() const { return enableReceiptUi_; }
    const std::optional<bool>& enableUiDismiss() const { return enableUiDismiss_; }
    std::int64_t finishTimeOut() const { return finishTimeOut_; }

private:
    friend struct coding::Fields<ReversalPayload>;
    friend struct coding::Access;
    ReversalPayload() = default;

    std::string jobID_;
    std::string originalJobID_;
    bool enableReceiptUi_ = false;
    std::optional<bool> enableUiDismiss_;
    std::int64_t finishTimeOut_ = 0;
};

class ReconciliationPayload final : public JobPayload {
public:
    ReconciliationPayload(std::string jobID, bool enableReceiptUi, std::optional<bool> enableUiDismiss,
                          std::int64_t finishTimeOut, std::string adminPin)
        : jobID_(std::move(jobID)),
          enableReceiptUi_(enableReceiptUi),
          enableUiDismiss_(enableUiDismiss),
          finishTimeOut_(finishTimeOut),
          adminPin_(std::move(adminPin)) {}

    const std::string& jobID() const override { return jobID_; }
    bool enableReceiptUi() const { return enableReceiptUi_; }
    const std::optional<bool>& enableUiDismiss() const { return enableUiDismiss_; }
    std::int64_t finishTimeOut() const { return finishTimeOut_; }
    const std::string& adminPin() const { return adminPin_; }

private:
    friend struct coding::Fields<ReconciliationPayload>;
    friend struct coding::Access;
    ReconciliationPayload() = default;

    std::string jobID_;
    bool enableReceiptUi_ = false;
    std::optional<bool> enableUiDismiss_;
    std::int64_t finishTimeOut_ = 0;
    std::string adminPin_;
};

// The payload of a job's cancel request: the id of the job to stop.
class JobCancellationPayload final : public JobPayload {
public:
    explicit JobCancellationPayload(std::string jobID) : jobID_(std::move(jobID)) {}

    const std::string& jobID() const override { return jobID_; }

private:
    friend struct coding::Fields<JobCancellationPayload>;
    friend struct coding::Access;
    JobCancellationPayload() = default;

    std::string jobID_;
};

}  // namespace zelcora
