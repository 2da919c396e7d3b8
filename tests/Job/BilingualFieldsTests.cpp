/*
 * Checks how the bilingual text record, the labelled and named value records, and the merchant
 * record read and write JSON. On decoding, members that are null, unknown or differently cased are
 * dropped. Values keep their exact text, and a member of the wrong JSON kind fails at a dotted
 * path. On encoding, only present fields are written, and decoding the result gives back the same
 * JSON.
 */
#include "Job/BilingualFieldsCoding.hpp"
#include "Support/RecordFixtures.hpp"
#include "Utilities/LocalizationFieldCoding.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

// An empty object is valid input for all four records, and each of their fields comes out absent.
TEST(BilingualFields, EmptyObjectsDecodeWithEveryFieldAbsent) {
    const bj::value empty = bj::object{};
    const auto text = decodedOrFail<LocalizationField>(empty);
    // `||` on the optionals tests presence only, so any present field fails the check.
    EXPECT_FALSE(text.arabic() || text.english());
    const auto flag = decodedOrFail<LabelField<bool>>(empty);
    EXPECT_FALSE(flag.label() || flag.value());
    const auto named = decodedOrFail<NameField<std::string>>(empty);
    EXPECT_FALSE(named.name() || named.id());
    const auto merchant = decodedOrFail<Merchant>(empty);
    EXPECT_FALSE(merchant.id() || merchant.name() || merchant.address() || merchant.category_code());
}

// A null member, an unknown key, and a key that differs only in case are all ignored. Re-encoding
// proves nothing of them was kept.
TEST(BilingualFields, NullUnknownAndMiscasedMembersLeaveNoTrace) {
    const auto text = decodedOrFail<LocalizationField>(
        bj::parse(R"({"arabic":null,"english":"SAR","french":"RS","Arabic":"ريال"})"));
    EXPECT_FALSE(text.arabic().has_value());
    EXPECT_EQ(text.english(), "SAR");
    EXPECT_EQ(encodedJson(text), bj::parse(R"({"english":"SAR"})"));
}

// Strings are neither trimmed nor read as numbers, so spaces and a leading zero survive. An empty
// string counts as present, not absent.
TEST(BilingualFields, ValuesComeThroughExactlyAsSent) {
    const auto amount = decodedOrFail<LabelField<std::string>>(
        bj::parse(R"({"label":{"english":"Amount"},"value":" 012.50 "})"));
    EXPECT_EQ(amount.value(), " 012.50 ");
    EXPECT_EQ(amount.label()->english(), "Amount");
    EXPECT_EQ(decodedOrFail<LabelField<bool>>(bj::parse(R"({"value":true})")).value(), true);
    EXPECT_EQ(decodedOrFail<LabelField<bool>>(bj::parse(R"({"value":false})")).value(), false);
    EXPECT_EQ(decodedOrFail<LocalizationField>(bj::parse(R"({"english":""})")).english(), "");
}

// The failure path names the member, dotted for nested ones as in address.arabic, or "the top
// level". A merchant id must be a string and a name must be a bilingual object. A boolean value
// rejects both "true" and 1.
TEST(BilingualFields, AMemberOfAnotherJsonKindFails) {
    EXPECT_TRUE(failsAt<LocalizationField>(bj::parse(R"({"english":1})"), "english"));
    EXPECT_TRUE(failsAt<LocalizationField>(bj::parse(R"("SAR")"), "the top level"));
    EXPECT_TRUE(failsAt<Merchant>(bj::parse(R"({"id":301100000123})"), "id"));
    EXPECT_TRUE(failsAt<Merchant>(bj::parse(R"({"name":"Oasis Store"})"), "name"));
    EXPECT_TRUE(failsAt<Merchant>(bj::parse(R"({"address":{"arabic":false}})"), "address.arabic"));
    EXPECT_TRUE(failsAt<LabelField<bool>>(bj::parse(R"({"value":"true"})"), "value"));
    EXPECT_TRUE(failsAt<LabelField<bool>>(bj::parse(R"({"value":1})"), "value"));
    EXPECT_TRUE(failsAt<LabelField<std::string>>(bj::parse(R"({"value":12.5})"), "value"));
    EXPECT_TRUE(failsAt<LabelField<std::string>>(bj::parse(R"({"label":"Amount"})"), "label"));
    EXPECT_TRUE(failsAt<NameField<std::string>>(bj::parse(R"({"name":"mada"})"), "name"));
    EXPECT_TRUE(failsAt<NameField<std::string>>(bj::parse(R"({"id":0})"), "id"));
}

// Absent fields are left out of the JSON rather than written as null. The merchant's missing
// address therefore produces no key, and its encoding decodes back to the same JSON.
TEST(BilingualFields, EncodesPresentFieldsOnlyAndDecodesBackTheSame) {
    EXPECT_EQ(encodedJson(LocalizationField(std::nullopt, "SAR")), bj::parse(R"({"english":"SAR"})"));
    EXPECT_EQ(encodedJson(LocalizationField(std::nullopt, std::nullopt)), bj::object{});

    const Merchant merchant("301100000123", LocalizationField("متجر الواحة", "Oasis Store"), std::nullopt, "5411");
    const bj::value json = encodedJson(merchant);
    EXPECT_EQ(json, bj::parse(R"({"id":"301100000123","name":{"arabic":"متجر الواحة","english":"Oasis Store"},
                                  "category_code":"5411"})"));
    EXPECT_EQ(encodedJson(decodedOrFail<Merchant>(json)), json);

    const NameField<std::string> scheme(LocalizationField("مدى", "mada"), "P1");
    EXPECT_EQ(encodedJson(scheme), bj::parse(R"({"name":{"arabic":"مدى","english":"mada"},"id":"P1"})"));
}

}  // namespace
}  // namespace zelcora
