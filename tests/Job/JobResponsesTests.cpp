/*
 * Tests decoding and re-encoding of the device's replies for each job kind. It uses recorded
 * fixture files, edited copies of them and small hand-written JSON. The tests check that each
 * reply kind accepts only the exact status texts of its own outcome enum, and that optional
 * members may be absent or null. They also check that a fault anywhere inside fails the whole
 * reply with a path to the bad member. Static assertions fix which reply types share the receipt
 * and status bases, so receipts can be read without knowing the job kind.
 */
#include "Job/JobResponsesCoding.hpp"
#include "Support/RecordFixtures.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

// Counts absent receipts as zero, so a reply without the member and one with an empty array both
// give 0.
std::size_t receiptCount(const TransactionResponse& reply) {
    return reply.transactionReceipts() ? reply.transactionReceipts()->size() : 0;
}

// Each recorded reply must decode and encode back to a JSON value equal to the fixture it came
// from.
TEST(JobResponses, TheDevicesRepliesDecodeAndEncodeBackTheSame) {
    const auto purchase = decodedOrFail<PurchaseResponse>(responseOf("purchase-reply.json"));
    EXPECT_EQ(purchase.status(), TransactionStatus::approved);
    EXPECT_EQ(purchase.isNewTransaction(), true);
    EXPECT_EQ(receiptCount(purchase), 1u);
    EXPECT_EQ(encodedJson(purchase), responseOf("purchase-reply.json"));

    // A declined payment is a reply like any other.
    const auto refund = decodedOrFail<RefundResponse>(responseOf("refund-reply.json"));
    EXPECT_EQ(refund.status(), TransactionStatus::declined);
    // The receipt's transaction type id is compared as the string `"20"`.
    EXPECT_EQ(refund.transactionReceipts()->front().transaction_type()->id(), "20");
    EXPECT_EQ(encodedJson(refund), responseOf("refund-reply.json"));

    const auto reversal = decodedOrFail<ReversalResponse>(responseOf("reversal-reply.json"));
    EXPECT_EQ(reversal.status(), ReversalStatus::finished);
    EXPECT_EQ(reversal.transactionReceipts()->front().is_reversed(), true);
    EXPECT_EQ(encodedJson(reversal), responseOf("reversal-reply.json"));

    const auto reconciliation = decodedOrFail<ReconciliationResponse>(responseOf("reconciliation-reply.json"));
    EXPECT_EQ(reconciliation.status(), ReconciliationStatus::balanced);
    // The recorded reconciliation receipt lists 10 schemes.
    EXPECT_EQ(reconciliation.reconcileReceipt()->schemes()->size(), 10u);
    EXPECT_EQ(encodedJson(reconciliation), responseOf("reconciliation-reply.json"));

    const auto cancellation = decodedOrFail<JobCancellationResponse>(responseOf("cancellation-reply.json"));
    // A cancellation reply carries only the job id, so that id is the whole check besides
    // re-encoding.
    EXPECT_EQ(cancellation.jobID(), "3C59DC04-8D2E-4E3B-9D7C-2F1B0E5A6C11");
    EXPECT_EQ(encodedJson(cancellation), responseOf("cancellation-reply.json"));
}

// One status to try. `decodes` says whether the reply should still decode with that text in place.
struct StatusCase {
    const char* status;  // JSON text, null for a missing member
    bool decodes;
};

// Each case starts from a fresh copy of the fixture with only `/status` replaced, or removed when
// the text is null. A failure message names the fixture and the status tried.
template <class Reply>
void checkStatuses(const char* fixtureName, std::initializer_list<StatusCase> cases) {
    for (const auto& c : cases) {
        const bj::value json = edited(responseOf(fixtureName), "/status", c.status);
        const auto decoded = coding::decodeJson<Reply>(json);
        EXPECT_EQ(decoded.has_value(), c.decodes) << fixtureName << " with status " << (c.status ? c.status : "missing");
    }
}

TEST(JobResponses, EachKindAcceptsOnlyItsOwnOutcomeTexts) {
    // Matching is exact and case-sensitive. `"Approved"`, `"DECLINED"`, the prefix `"approve"` and
    // the empty string are refused. So are other kinds' outcomes (`"finished"`, `"balanced"`), a
    // JSON null, a missing status, a number and a boolean.
    checkStatuses<PurchaseResponse>("purchase-reply.json",
                                    {{R"("approved")", true}, {R"("declined")", true}, {R"("Approved")", false},
                                     {R"("DECLINED")", false}, {R"("approve")", false}, {R"("")", false},
                                     {R"("finished")", false}, {R"("balanced")", false}, {"null", false},
                                     {nullptr, false}, {"0", false}, {"true", false}});
    // A refund shares the purchase's outcome enum, so a reversal's `"rejected"` is not accepted
    // there.
    checkStatuses<RefundResponse>("refund-reply.json",
                                  {{R"("declined")", true}, {R"("rejected")", false}, {nullptr, false}});
    checkStatuses<ReversalResponse>("reversal-reply.json",
                                    {{R"("finished")", true}, {R"("rejected")", true}, {R"("approved")", false},
                                     {R"("Finished")", false}, {nullptr, false}});
    // Only the camel-case `"notBalanced"` is the second reconciliation outcome. Spellings with an
    // underscore, a space or different letter case all fail.
    checkStatuses<ReconciliationResponse>("reconciliation-reply.json",
                                          {{R"("balanced")", true}, {R"("notBalanced")", true},
                                           {R"("not_balanced")", false}, {R"("not balanced")", false},
                                           {R"("NotBalanced")", false}, {R"("notbalanced")", false},
                                           {R"("declined")", false}, {"[]", false}});
}

TEST(JobResponses, AStatusAloneIsAWholeReply) {
    // The unknown `message` member is ignored and not written back. Absent optional members stay
    // absent on encoding, so the output is the status alone.
    const auto purchase = decodedOrFail<PurchaseResponse>(bj::parse(R"({"status":"approved","message":"ignored"})"));
    EXPECT_FALSE(purchase.isNewTransaction() || purchase.transactionReceipts());
    EXPECT_EQ(encodedJson(purchase), bj::parse(R"({"status":"approved"})"));

    // `null` for `isNewTransaction` reads as absent. An empty receipts array, in contrast, stays
    // present but empty.
    const auto empty = decodedOrFail<PurchaseResponse>(
        bj::parse(R"({"status":"declined","isNewTransaction":null,"transactionReceipts":[]})"));
    EXPECT_FALSE(empty.isNewTransaction().has_value());
    ASSERT_TRUE(empty.transactionReceipts().has_value());
    EXPECT_TRUE(empty.transactionReceipts()->empty());

    const auto reconciliation = decodedOrFail<ReconciliationResponse>(bj::parse(R"({"status":"notBalanced"})"));
    EXPECT_EQ(reconciliation.status(), ReconciliationStatus::notBalanced);
    EXPECT_FALSE(reconciliation.reconcileReceipt().has_value());
}

TEST(JobResponses, AFaultAnywhereInsideFailsTheWholeReply) {
    // Three receipts, the middle one faulty.
    bj::value three = responseOf("purchase-reply.json");
    // Copies the first receipt twice, giving three valid receipts, so each edit below makes
    // exactly one of them faulty.
    bj::array& receipts = three.at("transactionReceipts").as_array();
    receipts.push_back(receipts[0]);
    receipts.push_back(receipts[0]);
    // `failsAt` checks that decoding fails at the given path, written with dotted member names and
    // bracketed indices. Here the second receipt's `tid` is a number instead of a string.
    EXPECT_TRUE(failsAt<PurchaseResponse>(edited(three, "/transactionReceipts/1/tid", "40012345"),
                                          "transactionReceipts[1].tid"));
    // A `null` in place of a receipt fails at that element, not at the array.
    EXPECT_TRUE(failsAt<PurchaseResponse>(edited(three, "/transactionReceipts/2", "null"), "transactionReceipts[2]"));
    // Neither the string `"true"` nor the number 1 is taken as a boolean.
    EXPECT_TRUE(failsAt<PurchaseResponse>(edited(three, "/isNewTransaction", R"("true")"), "isNewTransaction"));
    EXPECT_TRUE(failsAt<PurchaseResponse>(edited(three, "/isNewTransaction", "1"), "isNewTransaction"));
    // An object where the receipts array belongs fails at the array member itself.
    EXPECT_TRUE(failsAt<PurchaseResponse>(edited(three, "/transactionReceipts", "{}"), "transactionReceipts"));
    EXPECT_TRUE(failsAt<ReversalResponse>(edited(responseOf("reversal-reply.json"), "/transactionReceipts/0/is_reversed", "1"),
                                          "transactionReceipts[0].is_reversed"));
    // Removing `qr_code` fails the reply, so that member is required inside the reconcile receipt.
    EXPECT_TRUE(failsAt<ReconciliationResponse>(without(responseOf("reconciliation-reply.json"), "/reconcileReceipt/qr_code"),
                                                "reconcileReceipt.qr_code"));
}

TEST(JobResponses, ACancellationReplyNeedsItsJobID) {
    // An empty job id is still a job id. Only a missing key or one of the wrong type is refused.
    EXPECT_EQ(decodedOrFail<JobCancellationResponse>(bj::parse(R"({"jobID":""})")).jobID(), "");
    // Key matching is case-sensitive, so `jobId` does not supply `jobID`.
    EXPECT_TRUE(failsAt<JobCancellationResponse>(bj::parse(R"({"jobId":"3C59DC04"})"), "jobID"));
    EXPECT_TRUE(failsAt<JobCancellationResponse>(bj::object{}, "jobID"));
    EXPECT_TRUE(failsAt<JobCancellationResponse>(bj::parse(R"({"jobID":42})"), "jobID"));
}

// `fromRawValue` gives `std::nullopt` for any text that is not an exact raw value, including
// another case of it and the empty string. `rawValue` gives back the exact text.
TEST(JobOutcomes, RawValuesMatchExactly) {
    EXPECT_EQ(fromRawValue<TransactionStatus>("declined"), TransactionStatus::declined);
    EXPECT_EQ(fromRawValue<TransactionStatus>("Declined"), std::nullopt);
    EXPECT_EQ(fromRawValue<TransactionStatus>(""), std::nullopt);
    EXPECT_EQ(fromRawValue<ReversalStatus>("rejected"), ReversalStatus::rejected);
    EXPECT_EQ(rawValue(ReconciliationStatus::notBalanced), "notBalanced");
    EXPECT_EQ(rawValue(ReversalStatus::finished), "finished");
}

TEST(JobResponses, ReceiptsAreReachableWithoutKnowingTheKindOfJob) {
    // Purchase and refund replies share the status base with `TransactionStatus`. A reversal has
    // only the receipt base because its status is a `ReversalStatus`. Reconciliation and
    // cancellation replies carry no transaction receipts.
    static_assert(std::is_base_of_v<StatusTransactionResponse, PurchaseResponse>);
    static_assert(std::is_base_of_v<StatusTransactionResponse, RefundResponse>);
    static_assert(std::is_base_of_v<TransactionResponse, ReversalResponse>);
    static_assert(!std::is_base_of_v<StatusTransactionResponse, ReversalResponse>);
    static_assert(!std::is_base_of_v<TransactionResponse, ReconciliationResponse>);
    static_assert(!std::is_base_of_v<TransactionResponse, JobCancellationResponse>);

    const auto reversal = decodedOrFail<ReversalResponse>(responseOf("reversal-reply.json"));
    // `receiptCount` takes the receipt base, so a reversal reply works with it even though it has
    // no `StatusTransactionResponse` base.
    EXPECT_EQ(receiptCount(reversal), 1u);
    const auto refund = decodedOrFail<RefundResponse>(responseOf("refund-reply.json"));
    const StatusTransactionResponse& withStatus = refund;
    EXPECT_EQ(withStatus.status(), TransactionStatus::declined);
}

}  // namespace
}  // namespace zelcora
