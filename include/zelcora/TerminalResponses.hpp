#pragma once

// What the terminal device answers to the four queries of past transactions
// and reconciliations. Every member may be missing: the device may send a
// message instead of a receipt or a page.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/JobResponses.hpp>
#include <zelcora/ReconciliationReceipt.hpp>
#include <zelcora/TransactionLists.hpp>
#include <zelcora/TransactionReceipt.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelcora {

// The reply of the single-transaction query.
class TransactionQueryResponse final : public TransactionResponse {
public:
    // With every member absent.
    TransactionQueryResponse() = default;
    TransactionQueryResponse(std::optional<std::vector<TransactionReceipt>> transactionReceipts,
                             std::optional<std::string> message)
        : transactionReceipts_(std::move(transactionReceipts)), message_(std::move(message)) {}

    const std::optional<std::vector<TransactionReceipt>>& transactionReceipts() const override {
        return transactionReceipts_;
    }
    const std::optional<std::string>& message() const { return message_; }

private:
    friend struct coding::Fields<TransactionQueryResponse>;

    std::optional<std::vector<TransactionReceipt>> transactionReceipts_;
    std::optional<std::string> message_;
};

// The reply of the single-reconciliation query. The receipt travels under
// "receipt" here, not "reconcileReceipt" as in the reconciliation job's reply.
class ReconciliationQueryResponse {
public:
    // With every member absent.
    ReconciliationQueryResponse() = default;
    explicit ReconciliationQueryResponse(std::optional<ReconciliationReceipt> receipt) : receipt_(std::move(receipt)) {}

    const std::optional<ReconciliationReceipt>& receipt() const { return receipt_; }

private:
    friend struct coding::Fields<ReconciliationQueryResponse>;

    std::optional<ReconciliationReceipt> receipt_;
};

// The reply of the transaction-list query: one page.
class TransactionListResponse {
public:
    // With every member absent.
    TransactionListResponse() = default;
    TransactionListResponse(std::optional<TransactionList> transactionList, std::optional<std::string> message)
        : transactionList_(std::move(transactionList)), message_(std::move(message)) {}

    const std::optional<TransactionList>& transactionList() const { return transactionList_; }
    const std::optional<std::string>& message() const { return message_; }

private:
    friend struct coding::Fields<TransactionListResponse>;

    std::optional<TransactionList> transactionList_;
    std::optional<std::string> message_;
};

// The reply of the reconciliation-list query: one page.
class ReconciliationListResponse {
public:
    // With every member absent.
    ReconciliationListResponse() = default;
    ReconciliationListResponse(std::optional<ReconciliationList> reconciliationList, std::optional<std::string> message)
        : reconciliationList_(std::move(reconciliationList)), message_(std::move(message)) {}

    const std::optional<ReconciliationList>& reconciliationList() const { return reconciliationList_; }
    const std::optional<std::string>& message() const { return message_; }

private:
    friend struct coding::Fields<ReconciliationListResponse>;

    std::optional<ReconciliationList> reconciliationList_;
    std::optional<std::string> message_;
};

}  // namespace zelcora
