/*
 * Tests the public fromJson and toJson entry points on the library's records, payloads, status
 * enums, envelopes and wire errors. Most cases come from fixture files, whole or picked out by
 * JSON pointer, and run through expectRoundTrip, which compares the parsed trees of input and
 * output and then checks that a second encode gives the same text. Further tests pin the exact
 * text written for records built in code and the refusal of text that is not UTF-8. Others check
 * that decoding failures name a path without echoing input, and, through static_asserts, which
 * types can be default constructed.
 */
#include <zelcora/Json.hpp>
#include <zelcora/TerminalErrors.hpp>
#include <zelcora/TerminalResult.hpp>

#include "Support/RecordFixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

// Public decode, public encode, and decode again: the text must hold the same
// members as the input and come out the same the second time.
template <class T>
void expectRoundTrip(const std::string& json) {
    // Fails at once with the decoder's description, so a failed fixture shows its reason.
    auto decoded = fromJson<T>(json);
    ASSERT_TRUE(decoded) << decoded.error().description();
    auto encoded = toJson(*decoded);
    ASSERT_TRUE(encoded) << encoded.error().description();
    // Trees are compared rather than texts, so member order and number spelling in the input need
    // not match what toJson writes.
    EXPECT_EQ(bj::parse(*encoded), bj::parse(json));

    auto again = fromJson<T>(*encoded);
    ASSERT_TRUE(again) << again.error().description();
    // The second pass must give byte-identical text, so writing is stable once a record has been
    // through it.
    EXPECT_EQ(toJson(*again).value(), *encoded);
}

std::string responseText(std::string_view name) {
    // The fixture's response member, as responseOf returns it, written back as compact text.
    return bj::serialize(responseOf(name));
}

std::string pointerText(std::string_view name, std::string_view pointer) {
    // at_pointer throws when the pointer is not in the fixture, which fails the test.
    return bj::serialize(fixture(name).at_pointer(pointer));
}

// check is one expectRoundTrip instantiation, so a single table covers many record types.
struct RoundTripCase {
    const char* name;
    std::string json;
    void (*check)(const std::string&);
};

TEST(PublicJson, EveryRecordComesBackAsItWasSent) {
    // Hand-written texts cover records without a fixture; the enum cases are bare JSON strings,
    // since those types decode from a string at the top level.
    const RoundTripCase cases[] = {
        {"purchase reply", responseText("purchase-reply.json"), expectRoundTrip<PurchaseResponse>},
        {"refund reply", responseText("refund-reply.json"), expectRoundTrip<RefundResponse>},
        {"reversal reply", responseText("reversal-reply.json"), expectRoundTrip<ReversalResponse>},
        {"reconciliation reply", responseText("reconciliation-reply.json"), expectRoundTrip<ReconciliationResponse>},
        {"cancellation reply", responseText("cancellation-reply.json"), expectRoundTrip<JobCancellationResponse>},
        {"transaction query reply", responseText("transaction-query-reply.json"),
         expectRoundTrip<TransactionQueryResponse>},
        {"reconciliation query reply", responseText("reconciliation-query-reply.json"),
         expectRoundTrip<ReconciliationQueryResponse>},
        {"look-up payload", R"({"jobID":"JOB-1","enableReceiptUi":true,"finishTimeOut":30})",
         expectRoundTrip<QueryPayload>},
        {"list payload", R"({"pageSize":20,"page":1,"startDate":1500,"endDate":-1})",
         expectRoundTrip<TransactionListPayload>},
        {"transaction list reply", responseText("transaction-list-reply.json"),
         expectRoundTrip<TransactionListResponse>},
        {"reconciliation list reply", responseText("reconciliation-list-reply.json"),
         expectRoundTrip<ReconciliationListResponse>},
        {"transaction receipt", pointerText("purchase-reply.json", "/response/transactionReceipts/0"),
         expectRoundTrip<TransactionReceipt>},
        {"reconciliation receipt", pointerText("reconciliation-reply.json", "/response/reconcileReceipt"),
         expectRoundTrip<ReconciliationReceipt>},
        {"reconciliation details", pointerText("reconciliation-reply.json", "/response/reconcileReceipt/details"),
         expectRoundTrip<ReconciliationReceipt::ReconciliationDetails>},
        {"reconciliation scheme", pointerText("reconciliation-reply.json", "/response/reconcileReceipt/schemes/0"),
         expectRoundTrip<ReconciliationReceipt::ReconciliationSchemes>},
        {"scheme totals", pointerText("reconciliation-reply.json", "/response/reconcileReceipt/schemes/0/pos"),
         expectRoundTrip<ReconciliationReceipt::ReconciliationSchemesDetails>},
        {"totals line", pointerText("reconciliation-reply.json", "/response/reconcileReceipt/details/total"),
         expectRoundTrip<ReconciliationReceipt::ReconciliationLabelField>},
        {"transaction page", pointerText("transaction-list-reply.json", "/response/transactionList"),
         expectRoundTrip<TransactionList>},
        {"transaction", pointerText("transaction-list-reply.json", "/response/transactionList/transactions/0"),
         expectRoundTrip<Transaction>},
        {"reconciliation page", pointerText("reconciliation-list-reply.json", "/response/reconciliationList"),
         expectRoundTrip<ReconciliationList>},
        {"reconciliation", pointerText("reconciliation-list-reply.json", "/response/reconciliationList/reconciliations/0"),
         expectRoundTrip<Reconciliation>},
        {"merchant", pointerText("purchase-reply.json", "/response/transactionReceipts/0/merchant"),
         expectRoundTrip<Merchant>},
        {"amount", pointerText("purchase-reply.json", "/response/transactionReceipts/0/amount_authorized"),
         expectRoundTrip<LabelField<std::string>>},
        {"card scheme", pointerText("purchase-reply.json", "/response/transactionReceipts/0/card_scheme"),
         expectRoundTrip<NameField<std::string>>},
        {"balanced flag", R"({"label":{"english":"Balanced"},"value":false})", expectRoundTrip<LabelField<bool>>},
        {"bilingual text", R"({"arabic":"ريال","english":"SAR"})", expectRoundTrip<LocalizationField>},
        {"user info", R"({"name":"Sara","mobile":"+966500000001","email":"sara@example.com"})",
         expectRoundTrip<UserInfo>},
        {"user info reply", R"({"userInfo":{"name":"Sara"}})", expectRoundTrip<UserInfoResponse>},
        {"user terminal", R"({"name":"Front desk","tid":"40012345","uuid":"u-1","busy":false,"has_profile":true})",
         expectRoundTrip<UserTerminal>},
        {"user merchant", R"({"name":{"english":"Oasis Store"},"terminals":[{"tid":"1","uuid":"u-1"}]})",
         expectRoundTrip<UserMerchant>},
        {"merchant list", R"({"merchants":[{"name":{},"terminals":[]}]})", expectRoundTrip<MerchantListResponse>},
        {"purchase outcome", R"("declined")", expectRoundTrip<TransactionStatus>},
        {"reversal outcome", R"("rejected")", expectRoundTrip<ReversalStatus>},
        {"reconciliation outcome", R"("notBalanced")", expectRoundTrip<ReconciliationStatus>},
        {"transaction type", R"("17")", expectRoundTrip<Transaction::TransactionType>},
        {"login method", R"("jwt")", expectRoundTrip<AuthenticationMethod>},
        {"app status", R"("background")", expectRoundTrip<AppStatus>},
        {"purchase request",
         R"({"jobID":"P-1","customerReferenceNumber":"INV-1","amount":12.5,"enableReceiptUi":true,)"
         R"("enableReversal":false,"finishTimeOut":60})",
         expectRoundTrip<PurchasePayload>},
        {"refund request",
         R"({"jobID":"F-1","originalJobID":"P-1","customerReferenceNumber":"INV-1","amount":5,)"
         R"("enableEditableRefundAmountUi":false,"enableReceiptUi":true,"enableUiDismiss":false,)"
         R"("enableReversal":false,"finishTimeOut":60,"adminPin":""})",
         expectRoundTrip<RefundPayload>},
        {"reversal request", R"({"jobID":"V-1","originalJobID":"P-1","enableReceiptUi":true,"finishTimeOut":60})",
         expectRoundTrip<ReversalPayload>},
        {"reconciliation request",
         R"({"jobID":"C-1","enableReceiptUi":true,"enableUiDismiss":true,"finishTimeOut":60,"adminPin":"1"})",
         expectRoundTrip<ReconciliationPayload>},
        {"cancel request", R"({"jobID":"P-1"})", expectRoundTrip<JobCancellationPayload>},
        {"purchase reply envelope", fixtureText("purchase-reply.json"),
         expectRoundTrip<AnyJobResult<PurchaseResponse>>},
        {"refund reply envelope", fixtureText("refund-reply.json"), expectRoundTrip<AnyJobResult<RefundResponse>>},
        {"reversal reply envelope", fixtureText("reversal-reply.json"),
         expectRoundTrip<AnyJobResult<ReversalResponse>>},
        {"reconciliation reply envelope", fixtureText("reconciliation-reply.json"),
         expectRoundTrip<AnyJobResult<ReconciliationResponse>>},
        {"job error", R"({"type":"rejected","message":"Card expired"})", expectRoundTrip<InternalTransactionError>},
        {"cancel error", R"({"type":"serviceDisconnected"})", expectRoundTrip<InternalJobCancellationError>},
        {"cancellation error", R"({"serverError":{"reason":"Too late"}})", expectRoundTrip<JobCancellationError>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE adds the case name to any failure reported inside check.
        c.check(c.json);
    }
}

TEST(PublicJson, AReceiptKeepsEveryFieldUnderTheDevicesOwnKeys) {
    const std::string json = pointerText("purchase-reply.json", "/response/transactionReceipts/0");
    const auto receipt = fromJson<TransactionReceipt>(json);
    ASSERT_TRUE(receipt);
    const auto text = toJson(*receipt);
    ASSERT_TRUE(text);
    // The misspelt key stays misspelt, both ways.
    EXPECT_NE(text->find(R"("cardholader_verfication_result":"420300")"), std::string::npos);
    const auto again = fromJson<TransactionReceipt>(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cardholader_verfication_result(), "420300");
    EXPECT_EQ(again->amount_authorized()->value(), receipt->amount_authorized()->value());
    EXPECT_EQ(again->merchant()->name()->arabic(), receipt->merchant()->name()->arabic());
    EXPECT_EQ(again->is_refunded(), receipt->is_refunded());
    // The written object must have 43 members, so no field of the receipt is dropped on the way
    // through.
    EXPECT_EQ(bj::parse(*text).as_object().size(), 43u);
}

TEST(PublicJson, RecordsBuiltByTheApplicationWriteOnlyWhatIsPresent) {
    // Absent optionals are left out, so a reply with only a status writes a single member.
    EXPECT_EQ(toJson(PurchaseResponse(TransactionStatus::approved, std::nullopt, std::nullopt)).value(),
              R"({"status":"approved"})");
    EXPECT_EQ(toJson(LocalizationField(std::nullopt, "Riyal")).value(), R"({"english":"Riyal"})");
    // Every field of a default receipt is absent, so it writes an empty object.
    EXPECT_EQ(toJson(TransactionReceipt()).value(), "{}");
    // undefined is written as the string "-1", as transaction types are written as quoted codes
    // such as "17".
    EXPECT_EQ(toJson(Transaction::TransactionType::undefined).value(), R"("-1")");

    // The nullopt arguments are left out of the text; the others are written in the order shown.
    const ReconciliationReceipt required("r-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, "qr", Merchant(), "40012345", "000431", "1.2.3");
    EXPECT_EQ(toJson(required).value(),
              R"({"id":"r-1","qr_code":"qr","merchant":{},"card_acceptor_terminal_id":"40012345",)"
              R"("system_trace_audit_number":"000431","pos_software_version_number":"1.2.3"})");
}

TEST(PublicJson, ARecordWithTextThatIsNotUtf8IsRefusedNotWritten) {
    // Bytes an application took from elsewhere: written as they are, the
    // text would not read back.
    const std::string cut = "Riyal \xD8";
    const std::string expected = "A text that is not valid UTF-8 cannot be written as JSON.";
    const auto field = toJson(LocalizationField(cut, "Riyal"));
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().description(), expected);
    // The same refusal reaches text held inside an error value.
    const auto cancellation = toJson(JobCancellationError::serverError(cut));
    ASSERT_FALSE(cancellation);
    EXPECT_EQ(cancellation.error().description(), expected);
    // Valid UTF-8 is written as its raw bytes, not as escapes.
    EXPECT_EQ(toJson(LocalizationField("\xD8\xB1\xD9\x8A\xD8\xA7\xD9\x84", "Riyal")).value(),
              "{\"arabic\":\"\xD8\xB1\xD9\x8A\xD8\xA7\xD9\x84\",\"english\":\"Riyal\"}");
}

// decode returns "decoded" on success, so a decoder of any type fits the one pointer type.
struct FailureCase {
    const char* name;
    std::string json;
    Result<std::string, JsonError> (*decode)(const std::string&);
    // blamed is matched as a substring of the reason.
    const char* blamed;  // the reason's key path, or its opening for texts that are not JSON
};

template <class T>
Result<std::string, JsonError> decodeOnly(const std::string& json) {
    auto decoded = fromJson<T>(json);
    // Passes the decoding error on unchanged, so its description is what the test inspects.
    if (!decoded) return Failure{decoded.error()};
    return std::string("decoded");
}

// Every input carries the same plantedSecret where it fails; no reason may repeat it.
constexpr std::string_view plantedSecret = "4111111111111111";

TEST(PublicJson, FailuresNameThePathAndNeverQuoteTheInput) {
    const std::string s(plantedSecret);
    // The planted text sits in a value, a key's value, a list entry or trailing text, each at or
    // near the point of failure.
    const FailureCase cases[] = {
        {"outcome outside its list", R"({"status":")" + s + R"("})", decodeOnly<PurchaseResponse>, "at \"status\""},
        {"nested wrong kind",
         R"({"status":"approved","transactionReceipts":[{},{"pan":)" + s + "}]}", decodeOnly<PurchaseResponse>,
         "at \"transactionReceipts[1].pan\""},
        {"required member missing", R"({"mobile":")" + s + R"("})", decodeOnly<UserInfo>, "at \"name\""},
        {"not an object", "[\"" + s + "\"]", decodeOnly<TransactionReceipt>, "at \"the top level\""},
        {"a code outside the table", "\"" + s + "\"", decodeOnly<Transaction::TransactionType>,
         "at \"the top level\""},
        {"not JSON", R"({"status":")" + s, decodeOnly<PurchaseResponse>, "The data is not valid JSON"},
        {"trailing text", R"({"name":"a"} )" + s, decodeOnly<UserInfo>, "The data is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.decode(c.json);
        ASSERT_FALSE(result);
        const std::string& reason = result.error().description();
        EXPECT_NE(reason.find(c.blamed), std::string::npos) << reason;
        // No reason may quote the planted text, whatever kind of failure it describes.
        EXPECT_EQ(reason.find(plantedSecret), std::string::npos) << reason;
    }
}

// A record whose fields are required cannot be made up empty; one whose
// fields are all optional can.
static_assert(!std::is_default_constructible_v<PurchaseResponse>);
// Each of these has a required member, so a default would be a record the device never sent.
static_assert(!std::is_default_constructible_v<ReconciliationResponse>);
static_assert(!std::is_default_constructible_v<JobCancellationResponse>);
static_assert(!std::is_default_constructible_v<Transaction>);
static_assert(!std::is_default_constructible_v<ReconciliationReceipt>);
static_assert(!std::is_default_constructible_v<UserInfo>);
static_assert(!std::is_default_constructible_v<UserTerminal>);
static_assert(!std::is_default_constructible_v<UserInfoResponse>);
static_assert(!std::is_default_constructible_v<PurchasePayload>);
static_assert(!std::is_default_constructible_v<RefundPayload>);
static_assert(!std::is_default_constructible_v<ReversalPayload>);
static_assert(!std::is_default_constructible_v<ReconciliationPayload>);
static_assert(!std::is_default_constructible_v<JobCancellationPayload>);
static_assert(!std::is_default_constructible_v<QueryPayload>);
static_assert(!std::is_default_constructible_v<TransactionListPayload>);
// Nor can an envelope or a wire error: an empty one would be a failure the
// device never sent.
static_assert(!std::is_default_constructible_v<AnyJobResult<PurchaseResponse>>);
// The query envelope is held to the same rule as the job envelope.
static_assert(!std::is_default_constructible_v<AnyQueryResult<TransactionListResponse>>);
static_assert(!std::is_default_constructible_v<InternalTransactionError>);
static_assert(!std::is_default_constructible_v<InternalJobCancellationError>);
static_assert(!std::is_default_constructible_v<InternalTransactionQueryError>);
static_assert(!std::is_default_constructible_v<JobCancellationError>);
// Only these two may be built empty; TransactionReceipt() is written above as {}.
static_assert(std::is_default_constructible_v<TransactionReceipt>);
static_assert(std::is_default_constructible_v<TransactionQueryResponse>);
// Neither int nor std::string satisfies JsonType.
static_assert(!JsonType<int> && !JsonType<std::string>);

}  // namespace
}  // namespace zelcora
