/*
 * Checks the decoding of the device's paged transaction and reconciliation lists, and checks that
 * a large page still fits in a framed network message. Each page fixture is decoded, checked entry
 * by entry and re-encoded to the same JSON. A local reply type lets a whole transaction-list reply
 * be decoded through the same field-listing mechanism as the product types. Other tests pin down
 * the six transaction-type codes, the required members of pages and entries, empty pages and
 * optional members, and show that one faulty entry deep in a long page is named by its index.
 */
#include "Job/TransactionListsCoding.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Networking/WebSocketTransport.hpp"
#include "Support/RecordFixtures.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;
using Type = Transaction::TransactionType;

// Each returns a fresh copy of its page, so edits in one case never reach another.
bj::value transactionPage() { return responseOf("transaction-list-reply.json").at("transactionList"); }
bj::value reconciliationPage() { return responseOf("reconciliation-list-reply.json").at("reconciliationList"); }

TEST(TransactionLists, TheDevicesPagesDecodeAsSentAndEncodeBackTheSame) {
    const auto page = decodedOrFail<TransactionList>(transactionPage());
    // The page's figure is the device's own and is not checked against the entries.
    EXPECT_EQ(page.count(), 25);
    // The count reads 25 while only three entries follow, and the decode accepts that as sent.
    ASSERT_EQ(page.transactions().size(), 3u);
    const Transaction& first = page.transactions()[0];
    EXPECT_EQ(first.uuid(), "0b8e2f6c-1d3a-4c5e-9f70-000000000001");
    EXPECT_EQ(first.amount_authorized(), "11.50");
    EXPECT_EQ(first.currency().arabic(), "ريال");
    // Transaction types arrive as string codes and decode to enum cases. The third entry's code
    // decodes to the undefined case, not to a failure.
    EXPECT_EQ(first.transaction_type(), Type::purchase);
    EXPECT_EQ(first.customer_reference_number(), "INV-1001");
    EXPECT_EQ(page.transactions()[1].transaction_type(), Type::refund);
    // The second entry has no customer reference, which shows that member is optional.
    EXPECT_FALSE(page.transactions()[1].customer_reference_number().has_value());
    EXPECT_EQ(page.transactions()[2].transaction_type(), Type::undefined);
    EXPECT_EQ(page.transactions()[2].is_approved(), false);
    EXPECT_EQ(encodedJson(page), transactionPage());

    const auto reconciliations = decodedOrFail<ReconciliationList>(reconciliationPage());
    EXPECT_EQ(reconciliations.total(), 2);
    ASSERT_EQ(reconciliations.reconciliations().size(), 2u);
    // is_balanced is a label field here, and its value is the boolean, false for the second entry.
    EXPECT_EQ(reconciliations.reconciliations()[1].is_balanced().value(), false);
    // The reconciliation total is text, compared as the exact string.
    EXPECT_EQ(reconciliations.reconciliations()[1].total(), "7002.25");
    EXPECT_EQ(encodedJson(reconciliations), reconciliationPage());
}

// The reply envelope of a transaction-list query, as far as this test reads it.
struct TransactionPageReply {
    // The only member this test reads from the reply envelope.
    TransactionListResponse response;
};

}  // namespace

// Lists the reply's fields for the coding layer through one visit template, whatever Io it is
// called with. response is required.
template <>
struct coding::Fields<TransactionPageReply> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("response", self.response);
    }
};

namespace {

TEST(TransactionLists, AThousandEntryPageFitsTheMessageLimitWithRoomToSpare) {
    // The largest page an application may reasonably ask for, as a reply frame.
    bj::value reply = fixture("transaction-list-reply.json");
    // Empties the reply's entry list, then refills it with 1000 copies of the original first
    // entry.
    bj::array& entries = reply.at_pointer("/response/transactionList/transactions").as_array();
    const bj::value entry = entries.at(0);
    entries.clear();
    for (int i = 0; i < 1000; ++i) entries.push_back(entry);
    NetworkMessage<std::string> message(OperationType::transactionList, std::nullopt, bj::serialize(reply));
    const std::string frame = coding::encoded(message).value();
    // The frame must fit into maxIncomingMessageSize eight times over, to leave room for larger
    // entries. For example, a 100000-byte frame needs a limit of at least 800000.
    EXPECT_LE(8 * frame.size(), maxIncomingMessageSize) << frame.size();

    // Decodes in two stages, the frame and then its string payload, to show the page comes through
    // the frame intact.
    const auto decodedFrame = coding::decoded<NetworkMessage<std::string>>(frame);
    ASSERT_TRUE(decodedFrame) << decodedFrame.error().reason;
    const auto page = coding::decoded<TransactionPageReply>(decodedFrame->payload.value());
    ASSERT_TRUE(page) << page.error().reason;
    // All 1000 entries come back, so nothing was cut off on the way.
    EXPECT_EQ(page->response.transactionList()->transactions().size(), 1000u);
}

TEST(TransactionLists, TransactionTypesAreTheSixCodesExactly) {
    const struct {
        const char* code;
        std::optional<Type> type;
    } cases[] = {
        {R"("00")", Type::purchase}, {R"("01")", Type::cash}, {R"("09")", Type::purchaseWithCashback},
        {R"("17")", Type::cashDisbursement}, {R"("20")", Type::refund}, {R"("-1")", Type::undefined},
        {R"("0")", std::nullopt}, {R"("9")", std::nullopt}, {R"("-01")", std::nullopt}, {R"("02")", std::nullopt},
        {R"(" 00")", std::nullopt}, {"0", std::nullopt}, {"-1", std::nullopt}, {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        // Only entry 0's code changes, so a failure can only come from that code.
        const bj::value json = edited(transactionPage(), "/transactions/0/transaction_type", c.code);
        const auto page = coding::decodeJson<TransactionList>(json);
        // The page decodes exactly when the case names a type.
        ASSERT_EQ(page.has_value(), c.type.has_value()) << c.code;
        if (page) {
            EXPECT_EQ(page->transactions()[0].transaction_type(), *c.type) << c.code;
        }
    }
    // fromRawValue and rawValue convert between a case and its code without going through a page.
    EXPECT_EQ(fromRawValue<Type>("01"), Type::cash);
    EXPECT_EQ(rawValue(Type::cashDisbursement), "17");
}

TEST(TransactionLists, AnEmptyPageIsAPage) {
    // A count of 0 with an empty list decodes. Nothing requires a page to hold an entry.
    const auto page = decodedOrFail<TransactionList>(bj::parse(R"({"count":0,"transactions":[]})"));
    EXPECT_EQ(page.count(), 0);
    EXPECT_TRUE(page.transactions().empty());
    const auto none = decodedOrFail<ReconciliationList>(bj::parse(R"({"total":0,"reconciliations":[]})"));
    EXPECT_TRUE(none.reconciliations().empty());
}

TEST(TransactionLists, AMemberOfAnotherJsonKindFailsThePage) {
    // Wrong kinds at page and entry level. The blamed path carries the entry's index, and a null
    // entry fails just as a wrong member does.
    const FaultyEdit pageEdits[] = {
        {"/count", R"("25")", "count"},
        {"/transactions/1/is_approved", R"("true")", "transactions[1].is_approved"},
        {"/transactions/1/is_reversed", "1", "transactions[1].is_reversed"},
        {"/transactions/2/amount_authorized", "12.5", "transactions[2].amount_authorized"},
        {"/transactions/2/currency", R"("SAR")", "transactions[2].currency"},
        {"/transactions/2/customer_reference_number", "1001", "transactions[2].customer_reference_number"},
        {"/transactions/1", "null", "transactions[1]"},
    };
    for (const auto& e : pageEdits) {
        EXPECT_TRUE(failsAt<TransactionList>(edited(transactionPage(), e.pointer, e.replacement), e.blamed)) << e.pointer;
    }
    // Reconciliation pages hold their total as a number but each entry's total as text. The
    // reverse of either kind fails.
    const FaultyEdit reconciliationEdits[] = {
        {"/total", R"("2")", "total"},
        {"/reconciliations/0/total", "7001.25", "reconciliations[0].total"},
        {"/reconciliations/0/is_balanced", "true", "reconciliations[0].is_balanced"},
    };
    for (const auto& e : reconciliationEdits) {
        EXPECT_TRUE(failsAt<ReconciliationList>(edited(reconciliationPage(), e.pointer, e.replacement), e.blamed))
            << e.pointer;
    }
    // A required key in another letter case is missing.
    bj::value miscased = without(transactionPage(), "/transactions/0/pan");
    // Adds the value back as "PAN", and the decoder must still report pan missing at entry 0.
    miscased.at_pointer("/transactions/0").as_object()["PAN"] = "440647******0012";
    EXPECT_TRUE(failsAt<TransactionList>(miscased, "transactions[0].pan"));
}

TEST(TransactionLists, EachRequiredMemberMissingOrNullFailsThePage) {
    // Both page members are required: leaving one out or making it null fails and names that
    // member.
    for (const char* key : {"count", "transactions"}) {
        EXPECT_TRUE(failsAt<TransactionList>(without(transactionPage(), std::string("/") + key), key));
        EXPECT_TRUE(failsAt<TransactionList>(edited(transactionPage(), std::string("/") + key, "null"), key));
    }
    // The ten required members of an entry. customer_reference_number, the eleventh, is optional,
    // as the tests here show.
    const char* transactionKeys[] = {"uuid",       "scheme",           "pan",         "amount_authorized",
                                     "currency",   "transaction_type", "is_approved", "is_reversed",
                                     "start_date", "start_time"};
    for (const char* key : transactionKeys) {
        const std::string pointer = std::string("/transactions/1/") + key;
        const std::string blamed = std::string("transactions[1].") + key;
        EXPECT_TRUE(failsAt<TransactionList>(without(transactionPage(), pointer), blamed));
        EXPECT_TRUE(failsAt<TransactionList>(edited(transactionPage(), pointer, "null"), blamed));
    }
    // The six members each reconciliation entry requires.
    const char* reconciliationKeys[] = {"id", "date", "time", "is_balanced", "total", "currency"};
    for (const char* key : reconciliationKeys) {
        const std::string pointer = std::string("/reconciliations/0/") + key;
        const std::string blamed = std::string("reconciliations[0].") + key;
        EXPECT_TRUE(failsAt<ReconciliationList>(without(reconciliationPage(), pointer), blamed));
        EXPECT_TRUE(failsAt<ReconciliationList>(edited(reconciliationPage(), pointer, "null"), blamed));
    }
    for (const char* key : {"total", "reconciliations"}) {
        EXPECT_TRUE(failsAt<ReconciliationList>(without(reconciliationPage(), std::string("/") + key), key));
        EXPECT_TRUE(failsAt<ReconciliationList>(edited(reconciliationPage(), std::string("/") + key, "null"), key));
    }
}

TEST(TransactionLists, OptionalAndEmptyMembersOfAnEntry) {
    const auto page = decodedOrFail<TransactionList>(
        edited(transactionPage(), "/transactions/0/customer_reference_number", "null"));
    EXPECT_FALSE(page.transactions()[0].customer_reference_number().has_value());

    const auto reconciliations = decodedOrFail<ReconciliationList>(
        edited(edited(reconciliationPage(), "/reconciliations/0/is_balanced", "{}"), "/reconciliations/0/currency", "{}"));
    const Reconciliation& first = reconciliations.reconciliations()[0];
    EXPECT_FALSE(first.is_balanced().label() || first.is_balanced().value());
    EXPECT_FALSE(first.currency().arabic() || first.currency().english());
}

TEST(TransactionLists, OneFaultyEntryFailsALongPageAndNamesTheEntry) {
    bj::value page = transactionPage();
    bj::array& entries = page.at("transactions").as_array();
    const bj::value entry = entries[0];
    entries.clear();
    // Builds a 1000-entry page from copies of the first entry. The count is set to match, though
    // the decode does not check it.
    for (int i = 0; i < 1000; ++i) entries.push_back(entry);
    page.at("count") = 1000;
    ASSERT_EQ(decodedOrFail<TransactionList>(page).transactions().size(), 1000u);

    // One bad code in entry 731 fails the whole page, and the path names index 731.
    EXPECT_TRUE(failsAt<TransactionList>(edited(page, "/transactions/731/transaction_type", R"("99")"),
                                         "transactions[731].transaction_type"));
    // A null in the last slot, index 999, fails the same way.
    EXPECT_TRUE(failsAt<TransactionList>(edited(page, "/transactions/999", "null"), "transactions[999]"));
}

TEST(TransactionLists, AnEntryWithoutReferenceEncodesTenMembersAndDecodesBackTheSame) {
    // Built directly with no customer reference. Ten members are written, and the reference is
    // left out rather than written as null.
    const Transaction entry("0b8e2f6c", "mada", "440647******0012", "11.50", LocalizationField("ريال", "SAR"),
                            Type::purchaseWithCashback, true, false, "2024-03-05", "14:01:07", std::nullopt);
    const bj::value json = encodedJson(entry);
    ASSERT_EQ(json.as_object().size(), 10u);
    // purchaseWithCashback encodes as its code "09".
    EXPECT_EQ(json.at("transaction_type"), "09");
    // Decoding that output and encoding it again gives the same JSON.
    EXPECT_EQ(encodedJson(decodedOrFail<Transaction>(json)), json);

    // Without an Arabic side, both the label and the currency encode with only their English
    // member, as the expected JSON below shows.
    const Reconciliation reconciliation("6512bd43", "2024-03-01", "23:59:01",
                                        LabelField<bool>(LocalizationField(std::nullopt, "Balanced"), true), "7001.25",
                                        LocalizationField(std::nullopt, "SAR"));
    EXPECT_EQ(encodedJson(ReconciliationList(1, {reconciliation})),
              bj::parse(R"({"total":1,"reconciliations":[{"id":"6512bd43","date":"2024-03-01","time":"23:59:01",
                 "is_balanced":{"label":{"english":"Balanced"},"value":true},"total":"7001.25",
                 "currency":{"english":"SAR"}}]})"));
}

}  // namespace
}  // namespace zelcora
