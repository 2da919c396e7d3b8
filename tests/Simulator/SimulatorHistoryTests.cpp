// The device's history on its own: what it keeps, how it pages, and that its
// records decode with the SDK's own decoders.

#include "simulator/History.hpp"
#include "simulator/Receipts.hpp"

#include "Job/Receipts/ReconciliationReceiptCoding.hpp"
#include "Job/Receipts/TransactionReceiptCoding.hpp"
#include "Job/TransactionListsCoding.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace zelcora::simulator {
namespace {

namespace json = boost::json;

// 2024-03-05 15:00:00 UTC.
constexpr std::int64_t historyNow = 1'709'650'800'000;

// Decodes with the SDK's own decoder. On failure it records a non-fatal test failure naming the
// reason and the serialized JSON, then returns a blank Record, so one bad record does not stop the
// other checks in a loop.
template <class Record>
Record decodedRecord(const json::value& v) {
    auto decoded = coding::decodeJson<Record>(v);
    if (!decoded) {
        ADD_FAILURE() << decoded.error().reason << " in " << json::serialize(v);
        return coding::Access::blank<Record>();
    }
    return std::move(decoded).value();
}

TEST(SimulatorHistory, SeedsDaysOfRecordsThatTheSdkDecodes) {
    const auto history = History::seeded(historyNow);
    ASSERT_FALSE(history.transactions().empty());
    ASSERT_FALSE(history.reconciliations().empty());

    std::set<std::string> types;
    std::set<bool> approvals, reversals, references;
    for (const auto& stored : history.transactions()) {
        EXPECT_LT(stored.time, historyNow);
        // 7 * 86'400'000 ms is seven days, so every seeded transaction falls within the week
        // before historyNow.
        EXPECT_GT(stored.time, historyNow - 7 * 86'400'000);
        const auto entry = decodedRecord<Transaction>(stored.entry);
        const auto receipts = decodedRecord<std::vector<TransactionReceipt>>(stored.receipts);
        // Each stored transaction carries exactly one receipt, and that receipt must agree with
        // the list entry on uuid, pan and authorized amount.
        ASSERT_EQ(receipts.size(), 1u) << stored.jobId;
        EXPECT_EQ(receipts.front().transaction_uuid(), entry.uuid());
        EXPECT_EQ(receipts.front().pan(), entry.pan());
        EXPECT_EQ(receipts.front().amount_authorized()->value(), entry.amount_authorized());
        types.insert(std::string(rawValue(entry.transaction_type())));
        approvals.insert(entry.is_approved());
        reversals.insert(entry.is_reversed());
        references.insert(entry.customer_reference_number().has_value());
        // Receipts print masked card numbers only.
        EXPECT_NE(entry.pan().find("******"), std::string::npos);
    }
    // The sets gather distinct values over all seeded transactions. A size of 2 in a bool set
    // means both true and false occur, so the seed covers approved and not approved, reversed and
    // not, and entries with and without a customer reference.
    EXPECT_EQ(types, (std::set<std::string>{"00", "20"}));
    EXPECT_EQ(approvals.size(), 2u);
    EXPECT_EQ(reversals.size(), 2u);
    EXPECT_EQ(references.size(), 2u);

    for (const auto& stored : history.reconciliations()) {
        EXPECT_LT(stored.time, historyNow);
        const auto entry = decodedRecord<Reconciliation>(stored.entry);
        const auto receipt = decodedRecord<ReconciliationReceipt>(stored.receipt);
        EXPECT_EQ(receipt.id(), entry.id());
        EXPECT_EQ(receipt.details()->total()->total(), entry.total());
        // Every seeded reconciliation entry carries the same close time.
        EXPECT_EQ(entry.time(), "23:59:01");
    }
    // The same moment gives the same history.
    EXPECT_EQ(History::seeded(historyNow).transactions().back().receipts, history.transactions().back().receipts);
}

TEST(SimulatorHistory, ASettlementAddsPurchasesAndTakesOffRefundsAndReversals) {
    // The payments are filled in below; the last two members start empty.
    Settlement day{"R-1", historyNow, 7, true, {}, {}};
    auto payment = [](std::string type, std::int64_t amount, bool approved, bool reversed, std::string scheme) {
        CardPayment p;
        p.typeCode = std::move(type);
        p.amount = amount;
        p.approved = approved;
        p.reversed = reversed;
        p.scheme = std::move(scheme);
        return p;
    };
    day.payments = {payment("00", 1000, true, false, "mada"), payment("00", 500, true, true, "VISA"),
                    payment("20", 250, true, false, "mada"), payment("00", 10000, false, false, "mada")};
    const auto receipt = decodedRecord<ReconciliationReceipt>(reconciliationReceipt(day));
    const auto& details = *receipt.details();
    // Approved purchases are 1000 and 500 hundredths, and the reversed one still counts as a
    // purchase, giving "15.00" over 2. The refund is 250 and the reversal takes off 500, while the
    // declined 10000 counts for nothing. The total is 1500 - 250 - 500 = 750, "7.50", over 4
    // entries (2 purchases, 1 refund, 1 reversal).
    EXPECT_EQ(details.purchase()->total(), "15.00");
    EXPECT_EQ(details.purchase()->count(), 2);
    EXPECT_EQ(details.refund()->total(), "2.50");
    EXPECT_EQ(details.purchase_reversal()->total(), "5.00");
    EXPECT_EQ(details.refund_reversal()->count(), 0);
    EXPECT_EQ(details.total()->total(), "7.50");
    EXPECT_EQ(details.total()->count(), 4);
    ASSERT_EQ(receipt.schemes()->size(), 2u);
    EXPECT_EQ(receipt.schemes()->at(0).name()->value(), "mada");
    // The mada scheme's pos total is its 1000 purchase less its 250 refund, "7.50".
    EXPECT_EQ(receipt.schemes()->at(0).pos()->total()->total(), "7.50");
    EXPECT_EQ(receipt.schemes()->at(1).host()->debit()->total(), "0.00");
}

// A reversal marks its payment where the payment is kept: a look-up by
// either job id and the list find the one transaction, reversed. The first
// reconciliation after it settles the reversal alone when an earlier one
// settled the payment; taken back, it leaves the payment as it was.
TEST(SimulatorHistory, AReversalMarksItsPaymentInPlaceAndIsSettledWhenItHappens) {
    History history;
    CardPayment paid;
    paid.transactionUuid = "T1";
    paid.amount = 1000;
    paid.time = 1000;
    history.addPayment("P-1", paid, "INV-1");
    // This first settlement takes the payment before any reversal exists.
    history.settle("C-1", Settlement{});
    history.addReversal("V-1", "P-1", true);

    ASSERT_EQ(history.transactions().size(), 1u);
    // Both job ids lead to the same stored record, so the reversal added no row of its own.
    ASSERT_EQ(history.transaction("V-1"), history.transaction("P-1"));
    const auto entry = decodedRecord<Transaction>(history.transaction("P-1")->entry);
    EXPECT_TRUE(entry.is_reversed());
    EXPECT_EQ(entry.customer_reference_number(), "INV-1");
    EXPECT_EQ(history.transactionPage({}).entries.size(), 1u);

    auto details = [](const json::object& receipt) { return decodedRecord<ReconciliationReceipt>(receipt).details(); };
    // The second settlement holds only the reversal: no purchases, 1000 hundredths reversed
    // ("10.00"), and a total of 0 - 1000 = "-10.00".
    const auto second = details(history.settle("C-2", Settlement{}));
    EXPECT_EQ(second->purchase()->count(), 0);
    EXPECT_EQ(second->purchase_reversal()->total(), "10.00");
    EXPECT_EQ(second->total()->total(), "-10.00");

    // Forgetting the reversal's job removes its lookup and restores the payment. A settlement
    // under the reused id "C-2" then finds no reversal to settle.
    history.forget("V-1");
    EXPECT_EQ(history.transaction("V-1"), nullptr);
    EXPECT_FALSE(decodedRecord<Transaction>(history.transaction("P-1")->entry).is_reversed());
    EXPECT_EQ(details(history.settle("C-2", Settlement{}))->purchase_reversal()->count(), 0);
}

TEST(SimulatorHistory, WritesAmountsAndTimesAsReceiptsPrintThem) {
    const struct {
        std::int64_t hundredths;
        const char* text;
    } amounts[] = {{0, "0.00"}, {5, "0.05"}, {1250, "12.50"}, {-1250, "-12.50"},
                   {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"}};
    for (const auto& a : amounts) {
        // Amounts are hundredths printed with two decimals and a leading sign. The int64 minimum
        // prints in full, without overflow when its sign is taken off.
        EXPECT_EQ(amountText(a.hundredths), a.text);
    }
    EXPECT_EQ(dateText(historyNow + 7'000), "2024-03-05");
    // 7'999 ms past historyNow is still second 7: the time is cut to the whole second, not
    // rounded.
    EXPECT_EQ(timeText(historyNow + 7'999), "15:00:07");
    // A moment before 1970 belongs to the second it falls in.
    EXPECT_EQ(dateText(-1), "1969-12-31");
    // One millisecond before 1970 falls in the last second of 1969 rather than rounding toward
    // zero.
    EXPECT_EQ(timeText(-1), "23:59:59");
}

// Adds five transactions, JOB-1 to JOB-5, with uuids T1 to T5 at 1000 to 5000 ms. Each is built
// from a single receipt and has no customer reference.
class SimulatorHistoryPages : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1; n <= 5; ++n) {
            CardPayment p;
            p.transactionUuid = "T" + std::to_string(n);
            p.time = n * 1000;
            history.addTransaction("JOB-" + std::to_string(n), p.time, json::array{transactionReceipt(p)},
                                   std::nullopt);
        }
    }

    // Returns the uuid of each page entry, in page order, so cases can compare pages as plain
    // lists.
    std::vector<std::string> uuids(const History::Page& page) const {
        std::vector<std::string> out;
        for (const auto& entry : page.entries) {
            out.emplace_back(entry.at("uuid").as_string());
        }
        return out;
    }

    History history;
};

// Five entries at size 2 make 3 pages, newest first: page 1 is T5,T4 and page 3 is T1. Page 4 is
// empty but still reports total 5. Dates bound inclusively, so 2000..4000 keeps T2..T4. A start
// after the end, or an end before every entry, leaves total 0 and one page. A page or size of
// zero, a negative one, or the int64 maximum yields no entries and does not overflow.
TEST_F(SimulatorHistoryPages, PagesNewestFirstWithinInclusiveDates) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    using Uuids = std::vector<std::string>;
    const struct {
        History::PageRequest request;
        Uuids expected;
        std::int64_t total;
        std::int64_t pages;
    } cases[] = {
        {{std::nullopt, std::nullopt, 1, 2}, {"T5", "T4"}, 5, 3},
        {{std::nullopt, std::nullopt, 3, 2}, {"T1"}, 5, 3},
        {{std::nullopt, std::nullopt, 4, 2}, {}, 5, 3},
        {{2000, 4000, 1, 20}, {"T4", "T3", "T2"}, 3, 1},
        {{4001, std::nullopt, 1, 20}, {"T5"}, 1, 1},
        {{std::nullopt, 999, 1, 20}, {}, 0, 1},
        {{4001, 3999, 1, 20}, {}, 0, 1},
        // Pages and sizes at the ends of the range neither overflow nor wrap.
        {{std::nullopt, std::nullopt, 1, most}, {"T5", "T4", "T3", "T2", "T1"}, 5, 1},
        {{std::nullopt, std::nullopt, most, most}, {}, 5, 1},
        {{std::nullopt, std::nullopt, most, 2}, {}, 5, 3},
        {{std::nullopt, std::nullopt, 0, 2}, {}, 5, 1},
        {{std::nullopt, std::nullopt, 1, 0}, {}, 5, 1},
        {{std::nullopt, std::nullopt, -1, -1}, {}, 5, 1},
    };
    for (const auto& c : cases) {
        const auto page = history.transactionPage(c.request);
        // The label names the failing case by its page and page size.
        const auto label = std::to_string(c.request.page) + "/" + std::to_string(c.request.pageSize);
        EXPECT_EQ(uuids(page), c.expected) << label;
        EXPECT_EQ(page.total, c.total) << label;
        EXPECT_EQ(page.pages, c.pages) << label;
    }
}

TEST_F(SimulatorHistoryPages, AJobIdIsOneRecordAndItsEntryIsReadFromItsReceipt) {
    CardPayment refund;
    refund.transactionUuid = "T3-again";
    refund.typeCode = "20";
    refund.amount = 1250;
    refund.time = 3000;
    history.addTransaction("JOB-3", refund.time, json::array{transactionReceipt(refund)}, "INV-9");
    // Adding under an existing job id replaces that record, so the count stays at 5. The entry is
    // then rebuilt from the new receipt: uuid, type "20" read as refund, 1250 hundredths as
    // "12.50", and the new reference.
    ASSERT_EQ(history.transactions().size(), 5u);
    const auto* stored = history.transaction("JOB-3");
    ASSERT_NE(stored, nullptr);
    const auto entry = decodedRecord<Transaction>(stored->entry);
    EXPECT_EQ(entry.uuid(), "T3-again");
    EXPECT_EQ(entry.transaction_type(), Transaction::TransactionType::refund);
    EXPECT_EQ(entry.amount_authorized(), "12.50");
    EXPECT_EQ(entry.scheme(), "mada");
    EXPECT_EQ(entry.customer_reference_number(), "INV-9");
    EXPECT_EQ(history.transaction("JOB-9"), nullptr);
    // A transaction's job id is not found among reconciliations.
    EXPECT_EQ(history.reconciliation("JOB-3"), nullptr);

    // Whatever receipts a job hands over, its page entry still decodes.
    history.addTransaction("JOB-odd", 6000, json::array{json::object{{"transaction_type", {{"id", "99"}}}}},
                           std::nullopt);
    // Receipts with an unknown type id or no receipt at all still give decodable entries. The type
    // falls back to undefined and the uuid to an empty string.
    history.addTransaction("JOB-none", 7000, json::array{}, std::nullopt);
    EXPECT_EQ(decodedRecord<Transaction>(history.transaction("JOB-odd")->entry).transaction_type(),
              Transaction::TransactionType::undefined);
    EXPECT_EQ(decodedRecord<Transaction>(history.transaction("JOB-none")->entry).uuid(), "");

    // A reconciliation's list entry takes its id from the receipt object it was given.
    history.addReconciliation("REC-1", 8000, json::object{{"id", "R1"}});
    EXPECT_EQ(decodedRecord<Reconciliation>(history.reconciliation("REC-1")->entry).id(), "R1");
}

}  // namespace
}  // namespace zelcora::simulator
