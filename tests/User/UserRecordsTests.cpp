// The terminal-list and user-info records: strict decoding, no partial
// lists, and the terminal's equality and hash.

#include "Authentication/AuthenticationResult.hpp"
#include "User/UserRecordsCoding.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zelcora {
namespace {

// tid and uuid are required strings. busy may be missing or null but not a string, a numeric tid
// is refused, and unknown keys such as "x" are ignored.
TEST(UserTerminal, DecodesOptionalFlagsAndRefusesWrongKinds) {
    struct Case {
        std::string_view json;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"tid":"T1","uuid":"u1"})", true},
        {R"({"tid":"T1","uuid":"u1","busy":null})", true},
        {R"({"tid":"T1","uuid":"u1","busy":"yes"})", false},
        {R"({"tid":1001,"uuid":"u1"})", false},
        {R"({"tid":"T1"})", false},
        {R"({"uuid":"u1"})", false},
        {R"({"name":"Till 1","tid":"T1","uuid":"u1","busy":false,"is_locked":true,"has_profile":false,"x":[]})", true},
    };
    for (const Case& c : cases) EXPECT_EQ(coding::decoded<UserTerminal>(c.json).has_value(), c.decodes) << c.json;

    // When busy is null, every optional field reads as absent, and encoding writes only tid and
    // uuid, so the null is not kept.
    const auto bare = coding::decoded<UserTerminal>(R"({"tid":"T1","uuid":"u1","busy":null})").value();
    EXPECT_FALSE(bare.name());
    EXPECT_FALSE(bare.busy());
    EXPECT_FALSE(bare.is_locked());
    EXPECT_FALSE(bare.has_profile());
    EXPECT_EQ(coding::encoded(bare).value(), R"({"tid":"T1","uuid":"u1"})");
}

// busyAbsent differs from a only by nullopt where a has false, and otherUuid differs only in its
// uuid. The set keeps three elements because a and same collapse into one.
TEST(UserTerminal, EqualityAndHashSeeEveryFieldAndPresence) {
    const UserTerminal a(std::string("Till"), "T1", "u1", false, std::nullopt, true);
    const UserTerminal same(std::string("Till"), "T1", "u1", false, std::nullopt, true);
    const UserTerminal busyAbsent(std::string("Till"), "T1", "u1", std::nullopt, std::nullopt, true);
    const UserTerminal otherUuid(std::string("Till"), "T1", "u2", false, std::nullopt, true);
    EXPECT_EQ(a, same);
    EXPECT_EQ(std::hash<UserTerminal>{}(a), std::hash<UserTerminal>{}(same));
    EXPECT_NE(a, busyAbsent);
    EXPECT_NE(a, otherUuid);
    const std::unordered_set<UserTerminal> set{a, same, busyAbsent, otherUuid};
    EXPECT_EQ(set.size(), 3u);
}

// The merchants key is required. Each merchant needs a name object, which may be empty, and a
// terminals array, and english must be a string when present.
TEST(MerchantList, DecodesWholeOrNotAtAll) {
    struct Case {
        std::string_view json;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"merchants":[]})", true},
        {R"({})", false},
        {R"({"merchants":[{"name":{},"terminals":[]}]})", true},
        {R"({"merchants":[{"terminals":[]}]})", false},
        {R"({"merchants":[{"name":{"english":"Cafe"}}]})", false},
        {R"({"merchants":[{"name":{"english":5},"terminals":[]}]})", false},
        // One bad terminal spoils the list.
        {R"({"merchants":[{"name":{},"terminals":[{"tid":"T1","uuid":"u1"},{"tid":"T2"}]}]})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(coding::decoded<MerchantListResponse>(c.json).has_value(), c.decodes) << c.json;

    // A non-ASCII name reads back intact, and a merchant with an empty name has no english and no
    // terminals.
    const auto list = coding::decoded<MerchantListResponse>(
        R"({"merchants":[{"name":{"arabic":"مقهى","english":"Cafe"},"terminals":[{"tid":"T1","uuid":"u1"}]},{"name":{},"terminals":[]}]})");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->merchants().size(), 2u);
    EXPECT_EQ(list->merchants()[0].name().english(), "Cafe");
    EXPECT_EQ(list->merchants()[0].name().arabic(), "مقهى");
    EXPECT_EQ(list->merchants()[0].terminals().at(0).tid(), "T1");
    EXPECT_FALSE(list->merchants()[1].name().english());
    EXPECT_TRUE(list->merchants()[1].terminals().empty());
}

// userInfo and its name are required. mobile and email may be left out.
TEST(UserInfoReply, NeedsTheProfileAndItsName) {
    EXPECT_FALSE(coding::decoded<UserInfoResponse>(R"({})"));
    EXPECT_FALSE(coding::decoded<UserInfoResponse>(R"({"userInfo":{"email":"s@x.io"}})"));
    const auto info = coding::decoded<UserInfoResponse>(R"({"userInfo":{"name":"Sara"}})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->userInfo().name(), "Sara");
    EXPECT_FALSE(info->userInfo().mobile());
    EXPECT_FALSE(info->userInfo().email());
}

}  // namespace
}  // namespace zelcora
