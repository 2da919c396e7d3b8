#pragma once

// The transactions and reconciliations the device knows: a seeded past and
// whatever its jobs add. Each is kept with the receipt a look-up by job id
// returns and the entry a page lists, both read from the same receipt.
// Not thread-safe; the simulator guards it.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::simulator {

class History {
public:
    struct StoredTransaction {
        std::string jobId;
        std::int64_t time = 0;        // milliseconds since 1970
        boost::json::array receipts;  // what getTransaction returns
        boost::json::object entry;    // what transactionList lists
    };
    struct StoredReconciliation {
        std::string jobId;
        std::int64_t time = 0;
        boost::json::object receipt;
        boost::json::object entry;
    };

    // Which part of the history a list query asks for. Dates are inclusive
    // and in milliseconds since 1970; an absent one does not limit. Pages
    // count from 1.
    struct PageRequest {
        std::optional<std::int64_t> startDate;
        std::optional<std::int64_t> endDate;
        std::int64_t page = 1;
        std::int64_t pageSize = 20;
    };
    // One page, newest first, how many records the whole range holds and
    // how many pages they fill (at least one, which may be empty).
    struct Page {
        std::int64_t total = 0;
        std::int64_t pages = 1;
        boost::json::array entries;
    };

    // Nothing known.
    History() = default;

    // A few days of card payments before `now` (milliseconds since 1970):
    // purchases with some refunds, declines and reversals, and one
    // reconciliation at the end of each day that settles that day's
    // payments. The same `now` gives the same history.
    static History seeded(std::int64_t now);

    // Keeps a transaction a job made; its page entry is read from the first
    // receipt. A job id the history knows is replaced: a resent job is the
    // same transaction.
    void addTransaction(std::string jobId, std::int64_t time, boost::json::array receipts,
                        std::optional<std::string> customerReference);
    void addReconciliation(std::string jobId, std::int64_t time, boost::json::object receipt);

    // The record of a job id, or null.
    const StoredTransaction* transaction(std::string_view jobId) const;
    const StoredReconciliation* reconciliation(std::string_view jobId) const;

    // Pages of the list entries within the request's dates.
    Page transactionPage(const PageRequest& request) const;
    Page reconciliationPage(const PageRequest& request) const;

    const std::vector<StoredTransaction>& transactions() const { return transactions_; }
    const std::vector<StoredReconciliation>& reconciliations() const { return reconciliations_; }

private:
    std::vector<StoredTransaction> transactions_;
    std::vector<StoredReconciliation> reconciliations_;
};

}  // namespace zelcora::simulator
