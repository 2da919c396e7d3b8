/*
 * Keeps transactions and reconciliations in vectors found by job id, each record stamped with an
 * order from the one counter kept_. Adding a transaction or reconciliation builds its list entry
 * from the receipt and replaces any record with the same job id, under a fresh order. A settlement
 * takes the payments and reversals ordered after the newest reconciliation, so removing records
 * with forget moves what counts as unsettled. Reversal jobs are kept apart and only redirect
 * look-ups to the payment they name. Pages filter by time, sort newest first and slice.
 */
#include "simulator/History.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>

namespace zelcora::simulator {
namespace {

namespace json = boost::json;

// Durations in milliseconds, the unit of every time kept here; day is 86,400,000.
constexpr std::int64_t minute = 60'000;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t day = 24 * hour;

// Follows the keys one level each and returns the value under the last, of any type; a missing
// key, or a step through a non-object, gives null.
const json::value* memberAt(const json::object& o, std::initializer_list<std::string_view> keys) {
    const json::object* current = &o;
    const json::value* found = nullptr;
    for (auto key : keys) {
        found = current != nullptr ? current->if_contains(key) : nullptr;
        if (found == nullptr) {
            return nullptr;
        }
        current = found->if_object();
    }
    return found;
}

// The fallback comes back when the path is missing or ends in a non-string.
std::string textAt(const json::object& o, std::initializer_list<std::string_view> keys, std::string fallback) {
    const auto* v = memberAt(o, keys);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : fallback;
}

// Only a boolean true counts; a missing or non-boolean member reads as false.
bool flagAt(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_bool() && v->get_bool();
}

json::object objectAt(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_object() ? v->get_object() : json::object{};
}

// A page entry has members that a receipt may lack; the device lists such a
// transaction with neutral values rather than break the page.
json::object transactionEntry(const json::object& receipt, const std::optional<std::string>& customerReference) {
    // A missing, non-string or unlisted type is listed as "-1".
    static constexpr std::array<std::string_view, 6> typeCodes{"-1", "00", "01", "17", "09", "20"};
    auto type = textAt(receipt, {"transaction_type", "id"}, "-1");
    if (std::find(typeCodes.begin(), typeCodes.end(), type) == typeCodes.end()) {
        type = "-1";
    }
    // The scheme falls back to the sponsor text, then to empty; a missing amount lists as "0.00".
    json::object entry{
        {"uuid", textAt(receipt, {"transaction_uuid"}, "")},
        {"scheme", textAt(receipt, {"card_scheme", "name", "english"}, textAt(receipt, {"card_scheme_sponsor"}, ""))},
        {"pan", textAt(receipt, {"pan"}, "")},
        {"amount_authorized", textAt(receipt, {"amount_authorized", "value"}, "0.00")},
        {"currency", objectAt(receipt, "currency")},
        {"transaction_type", type},
        {"is_approved", flagAt(receipt, "is_approved")},
        {"is_reversed", flagAt(receipt, "is_reversed")},
        {"start_date", textAt(receipt, {"start_date"}, "")},
        {"start_time", textAt(receipt, {"start_time"}, "")},
    };
    if (customerReference) {
        entry["customer_reference_number"] = *customerReference;
    }
    return entry;
}

json::object reconciliationEntry(const json::object& receipt) {
    return {
        {"id", textAt(receipt, {"id"}, "")},
        {"date", textAt(receipt, {"date"}, "")},
        {"time", textAt(receipt, {"time"}, "")},
        {"is_balanced", objectAt(receipt, "is_balanced")},
        {"total", textAt(receipt, {"details", "total", "total"}, "0.00")},
        {"currency", objectAt(receipt, "currency")},
    };
}

// Replaces the record with the same job id in its place, or appends, so job ids stay unique within
// each vector.
template <class Stored>
void keep(std::vector<Stored>& records, Stored record) {
    auto same = std::find_if(records.begin(), records.end(), [&](const Stored& r) { return r.jobId == record.jobId; });
    if (same != records.end()) {
        *same = std::move(record);
    } else {
        records.push_back(std::move(record));
    }
}

template <class Stored>
const Stored* find(const std::vector<Stored>& records, std::string_view jobId) {
    auto it = std::find_if(records.begin(), records.end(), [&](const Stored& r) { return r.jobId == jobId; });
    return it != records.end() ? &*it : nullptr;
}

template <class Stored>
History::Page pageOf(const std::vector<Stored>& records, const History::PageRequest& request) {
    std::vector<const Stored*> inRange;
    for (const auto& r : records) {
        if ((!request.startDate || r.time >= *request.startDate) && (!request.endDate || r.time <= *request.endDate)) {
            inRange.push_back(&r);
        }
    }
    // Stable, so records with equal times keep their insertion order in the newest-first list.
    std::stable_sort(inRange.begin(), inRange.end(),
                     [](const Stored* a, const Stored* b) { return a->time > b->time; });

    History::Page page;
    page.total = static_cast<std::int64_t>(inRange.size());
    // A page or size below 1 returns only the total, with pages left at 1.
    if (request.page < 1 || request.pageSize < 1) {
        return page;
    }
    // Any page and page size may come; compare before multiplying.
    const auto filled = page.total / request.pageSize + (page.total % request.pageSize != 0 ? 1 : 0);
    // Rounds up: 45 records in pages of 20 fill 3; no records still make one empty page.
    page.pages = std::max<std::int64_t>(1, filled);
    if (request.page > page.pages) {
        return page;
    }
    // Page 3 of size 20 over 45 records gives first 40 and last 40 + min(20, 5) = 45.
    const auto first = (request.page - 1) * request.pageSize;
    const auto last = first + std::min(request.pageSize, page.total - first);
    for (auto i = first; i < last; ++i) {
        page.entries.push_back(inRange[static_cast<std::size_t>(i)]->entry);
    }
    return page;
}

// The prefix, then n zero-padded to at least twelve digits: n = 7 appends 000000000007.
std::string numbered(const char* prefix, std::int64_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%012" PRId64, prefix, n);
    return text;
}

// The added day keeps the remainder non-negative, so -1 rounds down to -86,400,000.
std::int64_t startOfDay(std::int64_t time) {
    return time - ((time % day) + day) % day;
}

}  // namespace

History History::seeded(std::int64_t now) {
    struct Card {
        const char* scheme;
        const char* pan;
    };
    static constexpr std::array<Card, 4> cards{{{"mada", "440647******0012"},
                                               {"mada", "588845******3310"},
                                               {"VISA", "476173******0119"},
                                               {"MasterCard", "535522******8841"}}};
    constexpr std::int64_t count = 40;
    // Payments lie 190 minutes apart; n = 40 falls 45 minutes before now.
    auto paidAt = [now](std::int64_t n) { return now - 45 * minute - (count - n) * (3 * hour + 10 * minute); };

    History history;
    // Each day closes at 23:59:01 and settles what came since the last close.
    auto close = startOfDay(paidAt(1)) + day - 59'000;
    std::int64_t closed = 0;
    // Each close settles even an empty day, numbering its ids from closed.
    auto closeDay = [&] {
        ++closed;
        Settlement s;
        s.id = numbered("6512bd43-d9ca-4f10-8e4b-", closed);
        s.time = close;
        s.sequence = 900 + closed;
        history.settle(numbered("5EED0000-0000-4000-8001-", closed), std::move(s));
        close += day;
    };
    for (std::int64_t n = 1; n <= count; ++n) {
        CardPayment p;
        p.time = paidAt(n);
        // Closing every passed day first keeps this payment out of earlier settlements.
        while (close < p.time) {
            closeDay();
        }
        p.sequence = 400 + n;
        p.transactionUuid = numbered("0b8e2f6c-1d3a-4c5e-9f70-", n);
        p.typeCode = n % 7 == 0 ? "20" : "00";
        // n = 11, 22 and 33 are declined; n = 13, 26 and 39 are reversed.
        p.approved = n % 11 != 0;
        p.reversed = p.approved && n % 13 == 0;
        p.scheme = cards[static_cast<std::size_t>(n % 4)].scheme;
        p.pan = cards[static_cast<std::size_t>(n % 4)].pan;
        // n = 7 gives 500 + 55,433 % 45,000 = 10,933.
        p.amount = 500 + (n * 7919) % 45000;
        std::optional<std::string> reference;
        if (n % 3 == 0) {
            reference = "INV-" + std::to_string(1000 + n);
        }
        history.addPayment(numbered("5EED0000-0000-4000-8000-", n), p, std::move(reference));
    }
    // Only closes before now happen; payments after the last stay unsettled.
    while (close < now) {
        closeDay();
    }
    return history;
}

// Stored without a payment, so settle never picks it up.
void History::addTransaction(std::string jobId, std::int64_t time, json::array receipts,
                             std::optional<std::string> customerReference) {
    StoredTransaction t;
    t.jobId = std::move(jobId);
    t.time = time;
    t.receipts = std::move(receipts);
    t.customerReference = std::move(customerReference);
    keepTransaction(std::move(t));
}

void History::addReconciliation(std::string jobId, std::int64_t time, json::object receipt) {
    auto entry = reconciliationEntry(receipt);
    keep(reconciliations_,
         StoredReconciliation{std::move(jobId), time, std::move(receipt), std::move(entry), ++kept_});
}

void History::addPayment(std::string jobId, const CardPayment& payment, std::optional<std::string> customerReference,
                         std::optional<std::string> originalJobId) {
    StoredTransaction t;
    t.jobId = std::move(jobId);
    t.time = payment.time;
    t.receipts = json::array{transactionReceipt(payment)};
    t.payment = payment;
    t.customerReference = std::move(customerReference);
    t.originalJobId = std::move(originalJobId);
    keepTransaction(std::move(t));
}

void History::addReversal(std::string jobId, std::string_view originalJobId, bool finished) {
    // A missing or receipts-only original leaves everything as it was; the reversal is not even
    // remembered.
    auto* original = madeBy(originalJobId);
    if (original == nullptr || !original->payment) {
        return;
    }
    // Undoes whatever an earlier run of this same reversal marked, so a resent reversal counts
    // once.
    forget(jobId);
    if (finished) {
        markReversed(*original, jobId, ++kept_);
    }
    reversals_.push_back({std::move(jobId), std::string(originalJobId)});
}

void History::keepTransaction(StoredTransaction transaction) {
    // No receipts, or a first that is not an object, gives the neutral entry.
    const auto* first = !transaction.receipts.empty() ? transaction.receipts.front().if_object() : nullptr;
    transaction.entry = transactionEntry(first != nullptr ? *first : json::object{}, transaction.customerReference);
    // Fresh on every keep, so a replaced job counts as new for the next settlement.
    transaction.order = ++kept_;
    keep(transactions_, std::move(transaction));
}

void History::markReversed(StoredTransaction& t, std::optional<std::string> by, std::uint64_t order) {
    // Needs a payment. A null by clears the reversal, and order 0 keeps it out of later
    // settlements.
    t.payment->reversed = by.has_value();
    t.reversedBy = std::move(by);
    t.reversedOrder = order;
    t.receipts = json::array{transactionReceipt(*t.payment)};
    t.entry = transactionEntry(t.receipts.front().as_object(), t.customerReference);
}

json::object History::settle(std::string jobId, Settlement settlement) {
    // Settling a job id again settles what it settled before, too.
    forget(jobId);
    // Stays 0 without reconciliations, so every stored payment is unsettled.
    std::uint64_t since = 0;
    for (const auto& r : reconciliations_) {
        since = std::max(since, r.order);
    }
    std::vector<const StoredTransaction*> unsettled;
    for (const auto& t : transactions_) {
        if (t.payment && (t.order > since || t.reversedOrder > since)) {
            unsettled.push_back(&t);
        }
    }
    // With since 10, a payment kept at 11 goes to payments; one kept at 7 and reversed at 12 goes
    // to reversals.
    std::sort(unsettled.begin(), unsettled.end(),
              [](const StoredTransaction* a, const StoredTransaction* b) { return a->order < b->order; });
    settlement.payments.clear();
    settlement.reversals.clear();
    for (const auto* t : unsettled) {
        // A payment settled before comes back only for its reversal.
        (t->order > since ? settlement.payments : settlement.reversals).push_back(*t->payment);
    }
    // The reconciliation gets the highest order, so the next settle starts after it.
    auto receipt = reconciliationReceipt(settlement);
    addReconciliation(std::move(jobId), settlement.time, receipt);
    return receipt;
}

void History::forget(std::string_view jobId) {
    // Removing a reconciliation lowers the newest order settle sees, so its payments wait again.
    std::erase_if(transactions_, [&](const StoredTransaction& r) { return r.jobId == jobId; });
    std::erase_if(reconciliations_, [&](const StoredReconciliation& r) { return r.jobId == jobId; });
    // Payments this job reversed are marked unreversed, receipt rebuilt.
    for (auto& t : transactions_) {
        if (t.reversedBy == jobId) {
            markReversed(t, std::nullopt, 0);
        }
    }
    std::erase_if(reversals_, [&](const StoredReversal& r) { return r.jobId == jobId; });
}

const History::StoredTransaction* History::transaction(std::string_view jobId) const {
    // A reversal holds no transaction itself; its job id redirects to the payment it names.
    if (const auto* reversal = find(reversals_, jobId)) {
        return find(transactions_, reversal->originalJobId);
    }
    return find(transactions_, jobId);
}

const History::StoredTransaction* History::transactionMadeBy(std::string_view jobId) const {
    return find(transactions_, jobId);
}

History::StoredTransaction* History::madeBy(std::string_view jobId) {
    auto it = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const StoredTransaction& t) { return t.jobId == jobId; });
    return it != transactions_.end() ? &*it : nullptr;
}

std::int64_t History::refunded(std::string_view originalJobId) const {
    std::int64_t total = 0;
    for (const auto& t : transactions_) {
        if (t.originalJobId == originalJobId && t.payment && t.payment->approved && !t.payment->reversed) {
            // Each refund is at most what remained, so the sum fits.
            total += t.payment->amount;
        }
    }
    return total;
}

const History::StoredReconciliation* History::reconciliation(std::string_view jobId) const {
    return find(reconciliations_, jobId);
}

// Both lists share the same date filter, newest-first order and paging.
History::Page History::transactionPage(const PageRequest& request) const {
    return pageOf(transactions_, request);
}

History::Page History::reconciliationPage(const PageRequest& request) const {
    return pageOf(reconciliations_, request);
}

}  // namespace zelcora::simulator
