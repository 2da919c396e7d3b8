/*
 * Value types for one page of a list query: Transaction and Reconciliation are the entries, and
 * TransactionList and ReconciliationList pair the device's figure with a vector of them, which
 * TransactionListResponse and ReconciliationListResponse then hold as optional members. Each type
 * takes every field in its public constructor and moves it in, and hands it back through const
 * accessors. Each also keeps a private default constructor that only coding::Access can call, so a
 * decoder builds an empty object and fills its fields through the befriended coding::Fields. No
 * field is checked or converted on the way in.
 */
#pragma once

// One page of past transactions or reconciliations, as the list queries
// return it. Entries are summaries, not receipts.

#include <zelcora/BilingualFields.hpp>
#include <zelcora/CodingAccess.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/LocalizationField.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace zelcora {

// One transaction of a page.
class Transaction {
public:
    // The kind of transaction, sent as a two-character code ("-1" for undefined).
    enum class TransactionType { undefined, purchase, cash, cashDisbursement, purchaseWithCashback, refund };

    // Unlike a receipt, every field here is required except customer_reference_number; strings and
    // the currency are taken by value and moved, so passing temporaries avoids a copy.
    Transaction(std::string uuid, std::string scheme, std::string pan, std::string amount_authorized,
                LocalizationField currency, TransactionType transaction_type, bool is_approved, bool is_reversed,
                std::string start_date, std::string start_time, std::optional<std::string> customer_reference_number)
        : uuid_(std::move(uuid)),
          scheme_(std::move(scheme)),
          pan_(std::move(pan)),
          amount_authorized_(std::move(amount_authorized)),
          currency_(std::move(currency)),
          transaction_type_(transaction_type),
          is_approved_(is_approved),
          is_reversed_(is_reversed),
          start_date_(std::move(start_date)),
          start_time_(std::move(start_time)),
          customer_reference_number_(std::move(customer_reference_number)) {}

    // The accessors return references into this object, valid only while the entry lives.
    const std::string& uuid() const { return uuid_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& pan() const { return pan_; }
    const std::string& amount_authorized() const { return amount_authorized_; }
    const LocalizationField& currency() const { return currency_; }
    TransactionType transaction_type() const { return transaction_type_; }
    bool is_approved() const { return is_approved_; }
    bool is_reversed() const { return is_reversed_; }
    const std::string& start_date() const { return start_date_; }
    const std::string& start_time() const { return start_time_; }
    const std::optional<std::string>& customer_reference_number() const { return customer_reference_number_; }

private:
    friend struct coding::Fields<Transaction>;
    friend struct coding::Access;
    // Left this way an entry has empty strings, both flags false and the type undefined, until the
    // decoder fills it.
    Transaction() = default;

    std::string uuid_;
    std::string scheme_;
    std::string pan_;
    std::string amount_authorized_;
    LocalizationField currency_;
    // Value-initialisation gives the enumerator whose value is 0, which is undefined, the first
    // one declared.
    TransactionType transaction_type_{};
    bool is_approved_ = false;
    bool is_reversed_ = false;
    std::string start_date_;
    std::string start_time_;
    std::optional<std::string> customer_reference_number_;
};

// Position pairs enumerator and code: purchaseWithCashback is the fifth enumerator, so it takes
// the fifth text, "09"; cashDisbursement, the fourth, takes "17". A new enumerator needs its code
// at the same index and the array size raised by one.
template <>
struct EnumText<Transaction::TransactionType> {
    // In declaration order, which is not the codes' numeric order.
    static constexpr std::array<std::string_view, 6> texts{"-1", "00", "01", "17", "09", "20"};
};

// One page of transactions. `count` is the device's figure and is not checked
// against the number of entries.
class TransactionList {
public:
    TransactionList(std::int64_t count, std::vector<Transaction> transactions)
        : count_(count), transactions_(std::move(transactions)) {}

    std::int64_t count() const { return count_; }
    const std::vector<Transaction>& transactions() const { return transactions_; }

private:
    friend struct coding::Fields<TransactionList>;
    friend struct coding::Access;
    // Starts as a count of 0 and no entries.
    TransactionList() = default;

    std::int64_t count_ = 0;
    std::vector<Transaction> transactions_;
};

// One reconciliation of a page.
class Reconciliation {
public:
    // Every field is required here; each is moved in, is_balanced included.
    Reconciliation(std::string id, std::string date, std::string time, LabelField<bool> is_balanced, std::string total,
                   LocalizationField currency)
        : id_(std::move(id)),
          date_(std::move(date)),
          time_(std::move(time)),
          is_balanced_(std::move(is_balanced)),
          total_(std::move(total)),
          currency_(std::move(currency)) {}

    const std::string& id() const { return id_; }
    const std::string& date() const { return date_; }
    const std::string& time() const { return time_; }
    const LabelField<bool>& is_balanced() const { return is_balanced_; }
    const std::string& total() const { return total_; }
    const LocalizationField& currency() const { return currency_; }

private:
    friend struct coding::Fields<Reconciliation>;
    friend struct coding::Access;
    // Empty strings and default-built is_balanced and currency, for the decoder to fill.
    Reconciliation() = default;

    std::string id_;
    std::string date_;
    std::string time_;
    LabelField<bool> is_balanced_;
    std::string total_;
    LocalizationField currency_;
};

// One page of reconciliations. `total` is the device's figure and is not
// checked against the number of entries.
class ReconciliationList {
public:
    ReconciliationList(std::int64_t total, std::vector<Reconciliation> reconciliations)
        : total_(total), reconciliations_(std::move(reconciliations)) {}

    std::int64_t total() const { return total_; }
    const std::vector<Reconciliation>& reconciliations() const { return reconciliations_; }

private:
    friend struct coding::Fields<ReconciliationList>;
    friend struct coding::Access;
    // Starts as a total of 0 and no entries.
    ReconciliationList() = default;

    std::int64_t total_ = 0;
    std::vector<Reconciliation> reconciliations_;
};

}  // namespace zelcora
