/*
 * Checks the four terminal reply records against JSON: empty objects, the device's sample replies,
 * missing or null members, faults deep inside a reply, and the decoding memory allowance. Sample
 * replies come from fixture files through responseOf, which the helpers without and edited alter
 * at a JSON pointer. A decode that should succeed goes through decodedOrFail, and one that should
 * fail goes through failsAt, which also checks the dotted path the error names. The allowance test
 * finds by bisection, for each of three list shapes, the largest count of empty records that still
 * decodes.
 */
#include "Support/RecordFixtures.hpp"
#include "Terminal/TerminalErrorsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "Utilities/DecodingMemory.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/TerminalResult.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <type_traits>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

// Decodes an empty object as Reply and re-encodes it, so the check passes only if Reply requires
// no key and writes nothing for a member that is absent.
template <class Reply>
void expectEmptyRecordRoundTrips() {
    const auto reply = decodedOrFail<Reply>(bj::object{});
    EXPECT_EQ(encodedJson(reply), bj::object{});
}

TEST(TerminalResponses, AnEmptyObjectDecodesAsEachReplyWithNothingInIt) {
    expectEmptyRecordRoundTrips<TransactionQueryResponse>();
    expectEmptyRecordRoundTrips<ReconciliationQueryResponse>();
    expectEmptyRecordRoundTrips<TransactionListResponse>();
    expectEmptyRecordRoundTrips<ReconciliationListResponse>();
}

// Each sample is decoded, a few fields are spot-checked, and encoding the result must give back a
// value equal to the file's JSON.
TEST(TerminalResponses, TheDevicesRepliesDecodeAndEncodeBackTheSame) {
    const auto transaction = decodedOrFail<TransactionQueryResponse>(responseOf("transaction-query-reply.json"));
    EXPECT_EQ(transaction.message(), "Transaction found.");
    // Binding a TransactionResponse reference shows that transactionReceipts can be reached
    // through that base, as the first static_assert below also requires.
    const TransactionResponse& receipts = transaction;
    EXPECT_EQ(receipts.transactionReceipts()->front().tid(), "40012345");
    EXPECT_EQ(encodedJson(transaction), responseOf("transaction-query-reply.json"));

    const auto reconciliation = decodedOrFail<ReconciliationQueryResponse>(responseOf("reconciliation-query-reply.json"));
    EXPECT_EQ(reconciliation.receipt()->details()->total()->total(), "7511.25");
    EXPECT_EQ(encodedJson(reconciliation), responseOf("reconciliation-query-reply.json"));

    const auto transactions = decodedOrFail<TransactionListResponse>(responseOf("transaction-list-reply.json"));
    EXPECT_EQ(transactions.transactionList()->transactions().size(), 3u);
    EXPECT_EQ(transactions.message(), "Page 1 of 9.");
    EXPECT_EQ(encodedJson(transactions), responseOf("transaction-list-reply.json"));

    const auto reconciliations = decodedOrFail<ReconciliationListResponse>(responseOf("reconciliation-list-reply.json"));
    EXPECT_EQ(reconciliations.reconciliationList()->reconciliations().size(), 2u);
    // The sample reconciliation list carries no message, so the member must read as absent and
    // re-encoding must not add the key.
    EXPECT_FALSE(reconciliations.message().has_value());
    EXPECT_EQ(encodedJson(reconciliations), responseOf("reconciliation-list-reply.json"));

    // These are compile-time checks: a transaction query reply derives from TransactionResponse
    // but not from StatusTransactionResponse, and a reconciliation query reply derives from
    // neither.
    static_assert(std::is_base_of_v<TransactionResponse, TransactionQueryResponse>);
    static_assert(!std::is_base_of_v<StatusTransactionResponse, TransactionQueryResponse>);
    static_assert(!std::is_base_of_v<TransactionResponse, ReconciliationQueryResponse>);
}

// A missing key and a null both leave the receipts absent, while an empty array gives a present,
// empty list, so presence and emptiness stay distinct.
TEST(TerminalResponses, MembersUnderOtherKeysOrNullAreAbsent) {
    auto transaction = decodedOrFail<TransactionQueryResponse>(bj::parse(R"({"message":"Not found."})"));
    EXPECT_FALSE(transaction.transactionReceipts().has_value());
    transaction = decodedOrFail<TransactionQueryResponse>(bj::parse(R"({"transactionReceipts":null})"));
    EXPECT_FALSE(transaction.transactionReceipts().has_value());
    transaction = decodedOrFail<TransactionQueryResponse>(bj::parse(R"({"transactionReceipts":[]})"));
    ASSERT_TRUE(transaction.transactionReceipts().has_value());
    EXPECT_TRUE(transaction.transactionReceipts()->empty());

    // The job reply's key is not this reply's key.
    const bj::value receipt = responseOf("reconciliation-query-reply.json").at("receipt");
    // The receipt under another key is skipped rather than refused, so the reply still decodes,
    // with no receipt.
    const auto reconciliation = decodedOrFail<ReconciliationQueryResponse>(bj::object{{"reconcileReceipt", receipt}});
    EXPECT_FALSE(reconciliation.receipt().has_value());

    // A page's entries outside the page are not the page.
    const bj::value page = responseOf("transaction-list-reply.json").at("transactionList");
    const auto transactions = decodedOrFail<TransactionListResponse>(bj::object{{"transactions", page.at("transactions")}});
    EXPECT_FALSE(transactions.transactionList().has_value());

    // A page with count 0 and no transactions is valid: present and empty.
    const auto empty = decodedOrFail<TransactionListResponse>(bj::parse(R"({"transactionList":{"count":0,"transactions":[]}})"));
    ASSERT_TRUE(empty.transactionList().has_value());
    EXPECT_TRUE(empty.transactionList()->transactions().empty());
}

// Each case breaks one nested value and expects failsAt to report its path, with dots between keys
// and [i] for array entries.
TEST(TerminalResponses, AFaultInsideFailsTheWholeReply) {
    EXPECT_TRUE(failsAt<ReconciliationQueryResponse>(
        without(responseOf("reconciliation-query-reply.json"), "/receipt/card_acceptor_terminal_id"),
        "receipt.card_acceptor_terminal_id"));
    // An empty page fails at count, so count is required inside the page even though the page
    // itself is optional.
    EXPECT_TRUE(failsAt<TransactionListResponse>(bj::parse(R"({"transactionList":{}})"), "transactionList.count"));
    EXPECT_TRUE(failsAt<TransactionListResponse>(edited(responseOf("transaction-list-reply.json"), "/message", "404"),
                                                 "message"));
    EXPECT_TRUE(failsAt<ReconciliationListResponse>(bj::parse(R"({"message":{"english":"none"}})"), "message"));
    EXPECT_TRUE(failsAt<TransactionQueryResponse>(
        edited(responseOf("transaction-query-reply.json"), "/transactionReceipts/0/merchant/category_code", "5411"),
        "transactionReceipts[0].merchant.category_code"));
    // A null entry inside the receipts array fails at its index, unlike a null for the whole
    // array, which reads as absent.
    EXPECT_TRUE(failsAt<TransactionQueryResponse>(bj::parse(R"({"transactionReceipts":[null]})"),
                                                  "transactionReceipts[0]"));
    EXPECT_TRUE(failsAt<ReconciliationListResponse>(
        edited(responseOf("reconciliation-list-reply.json"), "/reconciliationList/reconciliations/1/id", "2"),
        "reconciliationList.reconciliations[1].id"));
}

// The decoding allowance at its edge, for the costliest replies per byte:
// lists of empty records, each 3 bytes of text for a record of hundreds or
// thousands of bytes. Empty receipts cost the most; the README and the
// allowance's comment state what this finds.
TEST(TerminalResponses, TheDecodingAllowanceTakesSomeTwelveThousandFourHundredEmptyReceipts) {
    // Describes one list reply: the text before the run of records, the text after it, and the
    // predicate that judges a decode.
    struct Shape {
        const char* name;
        std::string head, tail;
        // Whether the reply decoded or failed for anything but the allowance.
        std::function<bool(const std::string&)> fits;
    };
    // The pointer argument is always null and only carries Response into the generic lambda. The
    // returned predicate decodes a whole query result, envelope included, and counts any outcome
    // but the memory-exhausted error as fitting, so a refusal for another reason cannot move the
    // bisection.
    const auto fitsAs = []<class Response>(Response*) {
        return [](const std::string& text) {
            const auto result = coding::decoded<AnyQueryResult<Response>>(text);
            return result || result.error().description() != coding::decodingMemoryExhaustedText;
        };
    };
    // Every shape sits in a success envelope because the predicate decodes
    // AnyQueryResult<Response>, not the bare reply.
    const std::string success = R"({"status":"success","response":)";
    const Shape shapes[] = {
        {"transaction receipts", success + R"({"transactionReceipts":[)", "]}}",
         fitsAs(static_cast<TransactionQueryResponse*>(nullptr))},
        {"reconciliation schemes", success + R"({"receipt":{"id":"r","schemes":[)", "]}}}",
         fitsAs(static_cast<ReconciliationQueryResponse*>(nullptr))},
        {"transaction page", success + R"({"transactionList":{"count":0,"transactions":[)", "]}}}",
         fitsAs(static_cast<TransactionListResponse*>(nullptr))},
    };
    // Builds a reply holding `records` empty objects joined by commas. For example, 3 records in
    // the receipts shape give the head, then {},{},{}, then ]}}.
    const auto reply = [](const Shape& shape, std::size_t records) {
        std::string text = shape.head;
        for (std::size_t i = 0; i < records; ++i) text += i == 0 ? "{}" : ",{}";
        return text + shape.tail;
    };
    std::size_t receiptsThatFit = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Bisection: `fitting` records decode, `refused` do not.
        std::size_t fitting = 1, refused = std::size_t{1} << 20;
        ASSERT_TRUE(shape.fits(reply(shape, fitting)));
        ASSERT_FALSE(shape.fits(reply(shape, refused)));
        // Each step moves whichever bound matches the middle's outcome, which halves the gap.
        // After about 20 steps refused equals fitting + 1, so fitting is the largest count that
        // decodes.
        while (refused - fitting > 1) {
            const std::size_t middle = fitting + (refused - fitting) / 2;
            (shape.fits(reply(shape, middle)) ? fitting : refused) = middle;
        }
        // This is the byte length of the shortest refused text, the one built with `refused`
        // records.
        const std::size_t smallestRefused = reply(shape, refused).size();
        std::cout << shape.name << ": " << fitting << " records decode; the smallest reply refused is "
                  << smallestRefused << " bytes\n";
        // Any reply up to 36 KiB decodes, whatever it holds.
        EXPECT_GT(smallestRefused, std::size_t{36} << 10);
        // Only the first shape, the receipts, feeds the final count check.
        if (&shape == &shapes[0]) receiptsThatFit = fitting;
    }
    EXPECT_GE(receiptsThatFit, 12400u) << "some 12,400 receipts decode however small";
}

}  // namespace
}  // namespace zelcora
