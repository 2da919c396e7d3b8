/*
 * Checks how a reconciliation receipt is read from JSON and written back, using the receipt nested
 * in a recorded reconciliation reply as the full sample. The full sample is decoded, checked field
 * by field and re-encoded, and the result must equal the input. A copy rebuilt through the
 * constructors must encode the same way. requiredOnly trims the sample to the six members in
 * kRequired. Later tests use it to show that the optional members may be absent, that empty
 * objects and lists still count as present, and that a required member missing, null, in another
 * letter case or of the wrong JSON kind fails the decode at its own path.
 */
#include "Job/Receipts/ReconciliationReceiptCoding.hpp"
#include "Support/RecordFixtures.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

// The return type is a value, so each call hands back its own copy of the nested receipt, and a
// test may edit it without touching any other test's sample.
bj::value fullReconciliationReceipt() { return responseOf("reconciliation-reply.json").at("reconcileReceipt"); }

// The members a receipt cannot decode without. Each name is also the path a failure must blame
// when that member is missing or null.
constexpr const char* kRequired[] = {"id", "qr_code", "merchant", "card_acceptor_terminal_id",
                                     "system_trace_audit_number", "pos_software_version_number"};

bj::value requiredOnly() {
    const bj::value full = fullReconciliationReceipt();
    bj::object out;
    // Copies each required member from the full sample, so the fixture must hold all six for the
    // trimmed sample to be built.
    for (const char* key : kRequired) out[key] = full.at(key);
    return out;
}

TEST(ReconciliationReceipt, AFullReceiptDecodesEveryFieldAndEncodesBackTheSame) {
    const bj::value json = fullReconciliationReceipt();
    const auto receipt = decodedOrFail<ReconciliationReceipt>(json);

    // The values analytics reads, the overall amount three levels down.
    EXPECT_EQ(receipt.id(), "c4ca4238-a0b9-4382-8dcc-509a6f75849b");
    EXPECT_EQ(receipt.is_balanced()->label()->english(), "Balanced");
    // The overall amount sits three levels down (details, then its total line, then that line's
    // total) and is kept as text, so it compares as the exact string.
    EXPECT_EQ(receipt.details()->total()->total(), "7511.25");
    EXPECT_EQ(receipt.card_acceptor_terminal_id(), "40012345");
    EXPECT_EQ(receipt.system_trace_audit_number(), "000433");

    // The fixture lists ten schemes. back() is the tenth, index 9, which is the same entry the
    // wrong-kind test edits at /schemes/9.
    ASSERT_EQ(receipt.schemes()->size(), 10u);
    const auto& last = receipt.schemes()->back();
    EXPECT_EQ(last.name()->value(), "Meeza");
    EXPECT_EQ(last.host()->total()->count(), 12);
    EXPECT_EQ(last.pos()->debit()->total(), "1372.50");
    EXPECT_EQ(receipt.is_balanced()->value(), true);

    // Round trip: every member, present or absent, must encode back to exactly the input, so
    // nothing is dropped, renamed or added.
    EXPECT_EQ(encodedJson(receipt), json);
}

TEST(ReconciliationReceipt, TheConstructorsKeepEachArgumentInItsField) {
    const auto r = decodedOrFail<ReconciliationReceipt>(fullReconciliationReceipt());
    using Line = ReconciliationReceipt::ReconciliationLabelField;
    using Totals = ReconciliationReceipt::ReconciliationSchemesDetails;
    // Rebuilds one label line through its constructor. An absent line stays absent instead of
    // becoming an empty one.
    const auto line = [](const std::optional<Line>& l) -> std::optional<Line> {
        if (!l) return std::nullopt;
        return Line(l->label(), l->total(), l->count());
    };
    // Rebuilds a debit, credit and total group from rebuilt lines, keeping absence the same way.
    const auto totals = [&](const std::optional<Totals>& t) -> std::optional<Totals> {
        if (!t) return std::nullopt;
        return Totals(line(t->debit()), line(t->credit()), line(t->total()));
    };
    std::vector<ReconciliationReceipt::ReconciliationSchemes> schemes;
    for (const auto& s : *r.schemes()) schemes.emplace_back(s.name(), totals(s.pos()), totals(s.host()));
    const auto& d = *r.details();
    // Arguments follow the constructor's order. Two swapped arguments of the same type would still
    // compile, so only the encoded comparison below can catch them.
    const ReconciliationReceipt rebuilt(
        r.id(), r.date(), r.time(), r.is_balanced(),
        ReconciliationReceipt::ReconciliationDetails(line(d.purchase()), line(d.refund()), line(d.purchase_reversal()),
                                                     line(d.refund_reversal()), line(d.total())),
        schemes, r.currency(), r.qr_code(), r.merchant(), r.card_acceptor_terminal_id(), r.system_trace_audit_number(),
        r.pos_software_version_number());
    EXPECT_EQ(encodedJson(rebuilt), fullReconciliationReceipt());
}

TEST(ReconciliationReceipt, TheSixRequiredMembersAreEnough) {
    const auto receipt = decodedOrFail<ReconciliationReceipt>(requiredOnly());
    // Each optional member left out of the input decodes as empty.
    EXPECT_FALSE(receipt.date() || receipt.time() || receipt.is_balanced() || receipt.details() || receipt.schemes() ||
                 receipt.currency());
    // Exactly six members come out: absent members are not written at all, not even as null.
    EXPECT_EQ(encodedJson(receipt).as_object().size(), 6u);
}

TEST(ReconciliationReceipt, EachRequiredMemberMissingOrNullFails) {
    for (const char* key : kRequired) {
        // JSON pointer to the top-level member, e.g. "/qr_code" for qr_code.
        const std::string pointer = std::string("/") + key;
        EXPECT_TRUE(failsAt<ReconciliationReceipt>(without(fullReconciliationReceipt(), pointer), key));
        EXPECT_TRUE(failsAt<ReconciliationReceipt>(edited(fullReconciliationReceipt(), pointer, "null"), key));
    }
    // A key spelt in another letter case is a missing key.
    bj::value json = without(fullReconciliationReceipt(), "/qr_code");
    // The value comes back under another letter case, and the decode must still blame qr_code as
    // missing.
    json.as_object()["QR_code"] = "AQ==";
    EXPECT_TRUE(failsAt<ReconciliationReceipt>(json, "qr_code"));
}

TEST(ReconciliationReceipt, EmptyObjectsAndListsArePresentAndNullIsAbsent) {
    // Adds an empty object for merchant and details and an empty list for schemes to the
    // required-only sample.
    auto receipt = decodedOrFail<ReconciliationReceipt>(
        edited(edited(edited(requiredOnly(), "/merchant", "{}"), "/details", "{}"), "/schemes", "[]"));
    // merchant is required, so its empty object decodes as a merchant whose own id is absent.
    EXPECT_FALSE(receipt.merchant().id().has_value());
    ASSERT_TRUE(receipt.details().has_value());
    EXPECT_FALSE(receipt.details()->total().has_value());
    ASSERT_TRUE(receipt.schemes().has_value());
    EXPECT_TRUE(receipt.schemes()->empty());

    // null on an optional member reads the same as leaving the member out.
    receipt = decodedOrFail<ReconciliationReceipt>(
        edited(edited(fullReconciliationReceipt(), "/details", "null"), "/is_balanced", "null"));
    EXPECT_FALSE(receipt.details() || receipt.is_balanced());
}

TEST(ReconciliationReceipt, AMemberOfAnotherJsonKindFailsTheReceipt) {
    // Each edit gives a pointer, the replacement JSON text and the path the failure must name.
    // Nested paths keep their position, e.g. /schemes/9/pos is blamed as schemes[9].pos. A null
    // list entry fails even though null is accepted for an optional member.
    const FaultyEdit edits[] = {
        {"/is_balanced", "true", "is_balanced"},
        {"/is_balanced/value", R"("true")", "is_balanced.value"},
        {"/details/total", R"("7511.25")", "details.total"},
        {"/details/total/total", "7511.25", "details.total.total"},
        {"/details/total/count", R"("78")", "details.total.count"},
        {"/details/refund/count", "2.5", "details.refund.count"},
        {"/schemes", "{}", "schemes"},
        {"/schemes/3", "null", "schemes[3]"},
        {"/schemes/9/pos", R"("1372.50")", "schemes[9].pos"},
        {"/schemes/0/host/credit/label", R"("Credit")", "schemes[0].host.credit.label"},
        {"/schemes/0/name/value", "true", "schemes[0].name.value"},
        {"/id", "1", "id"},
        {"/merchant", "[]", "merchant"},
        {"/currency", R"("SAR")", "currency"},
    };
    for (const auto& e : edits) {
        EXPECT_TRUE(failsAt<ReconciliationReceipt>(edited(fullReconciliationReceipt(), e.pointer, e.replacement), e.blamed))
            << e.pointer;
    }
}

}  // namespace
}  // namespace zelcora
