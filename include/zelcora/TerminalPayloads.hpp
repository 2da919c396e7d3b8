#pragma once

// What the terminal's queries send: a look-up of one transaction or
// reconciliation by its job id, and one page of either between two dates.

#include <zelcora/CodingAccess.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// The payload of the single-transaction and single-reconciliation queries.
class QueryPayload {
public:
    QueryPayload(std::string jobID, bool enableReceiptUi, std::int64_t finishTimeOut)
        : jobID_(std::move(jobID)), enableReceiptUi_(enableReceiptUi), finishTimeOut_(finishTimeOut) {}

    // The job id of the transaction or reconciliation asked for.
    const std::string& jobID() const { return jobID_; }
    bool enableReceiptUi() const { return enableReceiptUi_; }
    // How long the device keeps its screen for this query, in the device's
    // own unit, passed through as given.
    std::int64_t finishTimeOut() const { return finishTimeOut_; }

private:
    friend struct coding::Fields<QueryPayload>;
    friend struct coding::Access;
    QueryPayload() = default;

    std::string jobID_;
    bool enableReceiptUi_ = false;
    std::int64_t finishTimeOut_ = 0;
};

// The payload of both list queries. Dates count milliseconds since
// 1970-01-01 00:00:00 UTC; the queries always send both, and an absent one is
// left out of the JSON.
class TransactionListPayload {
public:
    TransactionListPayload(std::int64_t pageSize, std::int64_t page, std::optional<std::int64_t> startDate,
                           std::optional<std::int64_t> endDate)
        : pageSize_(pageSize), page_(page), startDate_(startDate), endDate_(endDate) {}

    std::int64_t pageSize() const { return pageSize_; }
    std::int64_t page() const { return page_; }
    std::optional<std::int64_t> startDate() const { return startDate_; }
    std::optional<std::int64_t> endDate() const { return endDate_; }

private:
    friend struct coding::Fields<TransactionListPayload>;
    friend struct coding::Access;
    TransactionListPayload() = default;

    std::int64_t pageSize_ = 0;
    std::int64_t page_ = 0;
    std::optional<std::int64_t> startDate_;
    std::optional<std::int64_t> endDate_;
};

}  // namespace zelcora
