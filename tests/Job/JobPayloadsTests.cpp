/*
 * Tests the JSON form of the five job payloads as the device expects it. Encoding must keep field
 * order and leave out an optional flag that has no value. Decoding must accept keys in any order,
 * skip unknown ones, and reject a missing or mistyped required field. A refund must survive a
 * round trip unchanged. The last test checks which shared base views (`TransactionJobPayload`,
 * `ReferenceJobPayload`) each payload type can be reached through.
 */
#include "Job/JobPayloadsCoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelcora {
namespace {

using coding::decoded;
using coding::encoded;

// Turns an encoding error into a test failure that carries its reason. It then returns an empty
// string, so the comparison that called it also fails instead of dereferencing an error result.
template <class T>
std::string encodedPayload(const T& payload) {
    auto text = encoded(payload);
    if (!text) {
        ADD_FAILURE() << text.error().reason;
        return {};
    }
    return *text;
}

// Every key in field order, the amount as a person writes it, and the one
// optional flag only when it has a value.
TEST(JobPayloads, EncodeTheirFieldsInOrder) {
    // The fifth argument is the optional `enableUiDismiss`. With `std::nullopt` the key is left
    // out entirely, while `false` in the next case writes `"enableUiDismiss":false`. An amount of
    // `10` must be written as `10`, not `10.0`.
    EXPECT_EQ(encodedPayload(PurchasePayload("J-1", "REF-9", 12.5, true, std::nullopt, false, 60)),
              R"({"jobID":"J-1","customerReferenceNumber":"REF-9","amount":12.5,"enableReceiptUi":true,)"
              R"("enableReversal":false,"finishTimeOut":60})");
    EXPECT_EQ(encodedPayload(PurchasePayload("J-1", "REF-9", 10, true, false, true, 60)),
              R"({"jobID":"J-1","customerReferenceNumber":"REF-9","amount":10,"enableReceiptUi":true,)"
              R"("enableUiDismiss":false,"enableReversal":true,"finishTimeOut":60})");
    // An empty admin PIN is still written as `""`. Only the optional flag is ever dropped.
    EXPECT_EQ(encodedPayload(RefundPayload("J-2", "J-1", "REF-9", 99.99, true, false, true, false, 30, "")),
              R"({"jobID":"J-2","originalJobID":"J-1","customerReferenceNumber":"REF-9","amount":99.99,)"
              R"("enableEditableRefundAmountUi":true,"enableReceiptUi":false,"enableUiDismiss":true,)"
              R"("enableReversal":false,"finishTimeOut":30,"adminPin":""})");
    // The reversal's unset `enableUiDismiss` is dropped, and a `finishTimeOut` of -1 passes
    // through as written.
    EXPECT_EQ(encodedPayload(ReversalPayload("J-3", "J-1", true, std::nullopt, -1)),
              R"({"jobID":"J-3","originalJobID":"J-1","enableReceiptUi":true,"finishTimeOut":-1})");
    // A PIN of digits stays a JSON string, and a `finishTimeOut` of 0 is still written.
    EXPECT_EQ(encodedPayload(ReconciliationPayload("J-4", false, true, 0, "0000")),
              R"({"jobID":"J-4","enableReceiptUi":false,"enableUiDismiss":true,"finishTimeOut":0,"adminPin":"0000"})");
    EXPECT_EQ(encodedPayload(JobCancellationPayload("J-1")), R"({"jobID":"J-1"})");
}

TEST(JobPayloads, ANonFiniteAmountHasNoJsonForm) {
    // The refund case negates the amount, so negative infinity is checked as well as positive.
    // Both payload types must refuse to produce any text.
    for (double amount : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(encoded(PurchasePayload("J", "R", amount, true, true, true, 1)));
        EXPECT_FALSE(encoded(RefundPayload("J", "O", "R", -amount, true, true, true, true, 1, "")));
    }
}

TEST(JobPayloads, DecodeWithTheOptionalFlagAbsentButNotARequiredOne) {
    // The keys arrive in reverse order, `enableUiDismiss` is absent, and an unknown `other` key is
    // present. None of this may stop the decode, and the absent flag reads back as `std::nullopt`.
    auto purchase = decoded<PurchasePayload>(
        R"({"finishTimeOut":5,"enableReversal":true,"enableReceiptUi":false,"amount":3,"customerReferenceNumber":"R","jobID":"J","other":1})");
    ASSERT_TRUE(purchase) << purchase.error().reason;
    EXPECT_EQ(purchase->jobID(), "J");
    EXPECT_EQ(purchase->amount(), 3.0);
    EXPECT_EQ(purchase->enableUiDismiss(), std::nullopt);
    EXPECT_TRUE(purchase->enableReversal());
    EXPECT_EQ(purchase->finishTimeOut(), 5);

    // The same reply without `enableReversal`: a required flag, unlike `enableUiDismiss`, may not
    // be absent.
    auto missing = decoded<PurchasePayload>(
        R"({"jobID":"J","customerReferenceNumber":"R","amount":3,"enableReceiptUi":false,"finishTimeOut":5})");
    ASSERT_FALSE(missing);
    // The failure reason must name the missing key.
    EXPECT_NE(missing.error().reason.find("enableReversal"), std::string::npos);

    // A `null` where a string is required fails, as does the string `"true"` where a boolean is
    // required.
    EXPECT_FALSE(decoded<ReconciliationPayload>(R"({"jobID":"J","enableReceiptUi":true,"finishTimeOut":1,"adminPin":null})"));
    EXPECT_FALSE(decoded<ReversalPayload>(R"({"jobID":"J","originalJobID":"O","enableReceiptUi":"true","finishTimeOut":1})"));
}

TEST(JobPayloads, RoundTripThroughTheirJsonForm) {
    // 0.1 + 0.2 is 0.30000000000000004, not 0.3. Comparing it exactly after the round trip shows
    // no digits are lost when the amount is written.
    const RefundPayload refund("J-2", "J-1", "REF", 0.1 + 0.2, false, true, std::nullopt, true, 45, "1234");
    auto back = decoded<RefundPayload>(encodedPayload(refund));
    ASSERT_TRUE(back) << back.error().reason;
    EXPECT_EQ(back->amount(), refund.amount());
    EXPECT_EQ(back->adminPin(), "1234");
    EXPECT_EQ(back->originalJobID(), "J-1");
    // Re-encoding the decoded refund must give the same text, so the unset `enableUiDismiss` also
    // stays unset.
    EXPECT_EQ(encodedPayload(*back), encodedPayload(refund));
}

// Code that holds any payload reads what it shares through the three views.
TEST(JobPayloads, EachPayloadIsExactlyTheViewsItShares) {
    // Cancellation carries the purchase's id `"P"` as its own `jobID`, which is why its expected
    // `jobID` below is `"P"`.
    const PurchasePayload purchase("P", "R", 1, true, true, true, 1);
    const RefundPayload refund("F", "P", "R", 1, true, true, true, true, 1, "");
    const ReversalPayload reversal("V", "P", true, true, 1);
    const ReconciliationPayload reconciliation("C", true, true, 1, "");
    const JobCancellationPayload cancellation("P");
    struct Case {
        const JobPayload& payload;
        const char* jobID;
        bool isTransaction;
        bool isReference;
    };
    const Case cases[] = {
        {purchase, "P", true, false},        {refund, "F", true, true},       {reversal, "V", false, true},
        {reconciliation, "C", false, false}, {cancellation, "P", false, false},
    };
    // `dynamic_cast` shows which views each payload has. A refund is both a transaction and a
    // reference, a purchase only a transaction, a reversal only a reference, and reconciliation
    // and cancellation neither.
    for (const Case& c : cases) {
        EXPECT_EQ(c.payload.jobID(), c.jobID);
        EXPECT_EQ(dynamic_cast<const TransactionJobPayload*>(&c.payload) != nullptr, c.isTransaction) << c.jobID;
        EXPECT_EQ(dynamic_cast<const ReferenceJobPayload*>(&c.payload) != nullptr, c.isReference) << c.jobID;
    }
    // Reading through each base reference checks that the refund's fields are the ones those views
    // expose.
    const TransactionJobPayload& asTransaction = refund;
    EXPECT_EQ(asTransaction.customerReferenceNumber(), "R");
    const ReferenceJobPayload& asReference = refund;
    EXPECT_EQ(asReference.originalJobID(), "P");
}

}  // namespace
}  // namespace zelcora
