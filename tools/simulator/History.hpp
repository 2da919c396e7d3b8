#pragma once

// The transactions and reconciliations the device knows: a seeded past and
// whatever its jobs add. Each is kept with the receipt a look-up by job id
// returns and the entry a page lists, both read from the same receipt.
// Not thread-safe; the simulator guards it.

#include "simulator/Receipts.hpp"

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
    // One transaction, as it stands now: a reversal marks it reversed.
    struct StoredTransaction {
        std::string jobId;
        std::int64_t time = 0;        // milliseconds since 1970
        boost::json::array receipts;  // what getTransaction returns
        boost::json::object entry;    // what transactionList lists
        // The card payment behind the receipts, which a reconciliation
        // settles; absent when only receipts were handed over.
        std::optional<CardPayment> payment;
        std::optional<std::string> customerReference;
        // A refund's purchase, by the job id that made it.
        std::optional<std::string> originalJobId;
        // The reversal job that reversed it, and when.
        std::optional<std::string> reversedBy;
        std::uint64_t order = 0;          // when it was kept, among all records
        std::uint64_t reversedOrder = 0;  // when a reversal job reversed it
    };
    struct StoredReconciliation {
        std::string jobId;
        std::int64_t time = 0;
        boost::json::object receipt;
        boost::json::object entry;
        std::uint64_t order = 0;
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

    // Keeps a card payment with its receipt, at the payment's time, for the
    // next reconciliation to settle; a refund names its purchase's job id.
    void addPayment(std::string jobId, const CardPayment& payment, std::optional<std::string> customerReference,
                    std::optional<std::string> originalJobId = std::nullopt);

    // Keeps a reversal job of the payment that `originalJobId` made: a
    // finished one marks that payment reversed, for the next reconciliation
    // to settle. The reversal is no transaction of its own: a look-up by its
    // job id finds the payment as it stands, and no list shows it twice.
    // Nothing is kept when the job id holds no payment.
    void addReversal(std::string jobId, std::string_view originalJobId, bool finished);

    // Settles the payments kept since the newest reconciliation (all of them
    // when there is none), and the reversals since then of payments settled
    // before, and keeps the settlement's receipt under `jobId`. The
    // settlement's own payments and reversals are replaced. Returns its
    // receipt.
    boost::json::object settle(std::string jobId, Settlement settlement);

    // Takes back what a job id added, as for a job cancelled before it
    // finished: a reversal taken back leaves its payment as it was; the
    // payments a reconciliation taken back had settled wait for the next one
    // again.
    void forget(std::string_view jobId);

    // The record a look-up by job id finds, or null: a reversal's job id
    // finds the transaction it reversed, or tried to.
    const StoredTransaction* transaction(std::string_view jobId) const;
    const StoredReconciliation* reconciliation(std::string_view jobId) const;
    // The transaction a job id made itself, or null.
    const StoredTransaction* transactionMadeBy(std::string_view jobId) const;
    // How much the approved refunds of a payment pay back, reversed ones
    // not counted, in hundredths.
    std::int64_t refunded(std::string_view originalJobId) const;

    // Pages of the list entries within the request's dates.
    Page transactionPage(const PageRequest& request) const;
    Page reconciliationPage(const PageRequest& request) const;

    const std::vector<StoredTransaction>& transactions() const { return transactions_; }
    const std::vector<StoredReconciliation>& reconciliations() const { return reconciliations_; }

private:
    // A reversal job and the payment it names.
    struct StoredReversal {
        std::string jobId;
        std::string originalJobId;
    };

    void keepTransaction(StoredTransaction transaction);
    StoredTransaction* madeBy(std::string_view jobId);
    // Marks a payment reversed or not, its receipt and entry with it.
    static void markReversed(StoredTransaction& transaction, std::optional<std::string> by, std::uint64_t order);

    std::vector<StoredTransaction> transactions_;
    std::vector<StoredReconciliation> reconciliations_;
    std::vector<StoredReversal> reversals_;
    std::uint64_t kept_ = 0;
};

}  // namespace zelcora::simulator
