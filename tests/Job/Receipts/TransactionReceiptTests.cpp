/*
 * Checks decoding and encoding of a transaction receipt, using the first entry of the receipts
 * list in a recorded purchase reply. The full sample has 43 members, and all of them must survive
 * both a decode and a constructor rebuild, encoding back unchanged. No member is required, so an
 * empty object decodes to an empty receipt. Only exactly spelt keys are read, an unknown key is
 * not carried into the encoding, and a member of the wrong JSON kind fails the decode at its path.
 */
#include "Job/Receipts/TransactionReceiptCoding.hpp"
#include "Support/RecordFixtures.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

// Takes the first receipt from the reply's list. The return is a value, so each test gets its own
// copy.
bj::value fullTransactionReceipt() { return responseOf("purchase-reply.json").at_pointer("/transactionReceipts/0"); }

TEST(TransactionReceipt, AFullReceiptDecodesEveryFieldAndEncodesBackTheSame) {
    const bj::value json = fullTransactionReceipt();
    // Guards the fixture: if it gained or lost a member, the round trip below would no longer
    // cover all 43.
    ASSERT_EQ(json.as_object().size(), 43u);
    const auto receipt = decodedOrFail<TransactionReceipt>(json);

    // The eight values analytics reads, each from its own shape.
    EXPECT_EQ(receipt.transaction_uuid(), "8f14e45f-ceea-467a-9575-2b8a1e0c7d11");
    EXPECT_EQ(receipt.amount_authorized()->value(), "12.50");
    EXPECT_EQ(receipt.transaction_type()->name()->english(), "Purchase");
    EXPECT_EQ(receipt.status_message()->english(), "Approved");
    EXPECT_EQ(receipt.tid(), "40012345");
    EXPECT_EQ(receipt.retrieval_reference_number(), "406514000431");
    EXPECT_EQ(receipt.pan(), "440647******0012");
    EXPECT_EQ(receipt.system_trace_audit_number(), "000431");
    // The accessor keeps the key's own spelling, so this value is read from
    // "cardholader_verfication_result".
    EXPECT_EQ(receipt.cardholader_verfication_result(), "420300");
    EXPECT_EQ(receipt.merchant()->address()->arabic(), "الرياض، شارع العليا");
    // Comparing the optional flag with false passes only if the flag is present and false.
    EXPECT_EQ(receipt.is_refunded(), false);

    // Every one of the 43 members survives the trip.
    EXPECT_EQ(encodedJson(receipt), json);
}

TEST(TransactionReceipt, TheConstructorKeepsEachArgumentInItsField) {
    const auto r = decodedOrFail<TransactionReceipt>(fullTransactionReceipt());
    // Arguments follow the constructor's order. Only the encoded comparison below would catch two
    // arguments of the same type swapped.
    const TransactionReceipt rebuilt(
        r.receipt_id(), r.transaction_uuid(), r.merchant(), r.start_date(), r.start_time(), r.card_scheme_sponsor(),
        r.tid(), r.system_trace_audit_number(), r.pos_software_version_number(), r.retrieval_reference_number(),
        r.card_scheme(), r.transaction_type(), r.pan(), r.card_expiration(), r.amount_authorized(), r.amount_other(),
        r.currency(), r.status_message(), r.is_approved(), r.is_refunded(), r.is_reversed(), r.approval_code(),
        r.verification_method(), r.end_date(), r.end_time(), r.receipt_line_one(), r.receipt_line_two(),
        r.thanks_message(), r.save_receipt_message(), r.entry_mode(), r.action_code(), r.application_identifier(),
        r.terminal_verification_result(), r.transaction_state_information(), r.cardholader_verfication_result(),
        r.cryptogram_information_data(), r.application_cryptogram(), r.kernel_id(), r.payment_account_reference(),
        r.pan_suffix(), r.created_at(), r.updated_at(), r.qr_code());
    EXPECT_EQ(encodedJson(rebuilt), fullTransactionReceipt());
}

TEST(TransactionReceipt, AnEmptyObjectIsAReceiptWithNothingInIt) {
    // With no required member, an empty object is a valid receipt.
    const auto receipt = decodedOrFail<TransactionReceipt>(bj::object{});
    EXPECT_FALSE(receipt.transaction_uuid() || receipt.merchant() || receipt.is_approved() || receipt.qr_code());
    // Absent members are not written, so an empty receipt encodes as an empty object.
    EXPECT_EQ(encodedJson(receipt), bj::object{});
}

TEST(TransactionReceipt, OnlyTheExactKeysAreRead) {
    // Near-miss spellings and letter cases, null members and an unknown key. Of all these, only
    // is_approved matches a field exactly.
    bj::value json = bj::parse(R"({
        "cardholder_verification_result": "1", "Cardholader_verfication_result": "2",
        "TID": "40012345", "transaction_UUID": "x", "merchant": null, "pan": null,
        "issuer": "unknown key", "is_approved": true })");
    const auto receipt = decodedOrFail<TransactionReceipt>(json);
    // No near miss fills a field, and null leaves merchant and pan absent.
    EXPECT_FALSE(receipt.cardholader_verfication_result() || receipt.tid() || receipt.transaction_uuid() ||
                 receipt.merchant() || receipt.pan());
    // The unknown "issuer" key is not kept: only the one member that was read is written back.
    EXPECT_EQ(encodedJson(receipt), bj::parse(R"({"is_approved":true})"));

    // The key in the receipt's own spelling is the one the decoder reads.
    const auto spelt = decodedOrFail<TransactionReceipt>(bj::parse(R"({"cardholader_verfication_result":"420300"})"));
    EXPECT_EQ(spelt.cardholader_verfication_result(), "420300");
}

TEST(TransactionReceipt, AnEmptyMerchantIsPresent) {
    const auto receipt = decodedOrFail<TransactionReceipt>(bj::parse(R"({"merchant":{}})"));
    ASSERT_TRUE(receipt.merchant().has_value());
    // The empty merchant object is present, while its own members are absent.
    EXPECT_FALSE(receipt.merchant()->id().has_value());
}

TEST(TransactionReceipt, AMemberOfAnotherJsonKindFailsTheReceipt) {
    // Each edit puts a value of one JSON kind where another is expected, and the failure must
    // blame the given path, including nested ones such as merchant.name.english.
    const FaultyEdit edits[] = {
        {"/is_approved", R"("true")", "is_approved"},
        {"/is_reversed", "1", "is_reversed"},
        // The list entry's shapes: a bare amount and a bare code.
        {"/amount_authorized", R"("12.50")", "amount_authorized"},
        {"/transaction_type", R"("00")", "transaction_type"},
        {"/tid", "40012345", "tid"},
        {"/pan", "4406470000000012", "pan"},
        {"/merchant", R"("Oasis Store")", "merchant"},
        {"/merchant/name/english", "7", "merchant.name.english"},
        {"/card_scheme/name", R"("mada")", "card_scheme.name"},
        {"/approval_code/value", "123456", "approval_code.value"},
        {"/currency", "[]", "currency"},
        {"/qr_code", "{}", "qr_code"},
    };
    for (const auto& e : edits) {
        // The pointer is streamed on failure, so a failing case names itself.
        EXPECT_TRUE(failsAt<TransactionReceipt>(edited(fullTransactionReceipt(), e.pointer, e.replacement), e.blamed)) << e.pointer;
    }
}

}  // namespace
}  // namespace zelcora
