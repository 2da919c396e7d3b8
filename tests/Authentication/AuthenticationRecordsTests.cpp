// The authentication payloads, replies and errors: JSON by the strict rules,
// texts exactly.

#include "Authentication/AuthenticationPayload.hpp"
#include "Authentication/AuthenticationResult.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zelcora {
namespace {

// Collects the top-level keys of a JSON object in the order boost::json keeps them, so comparing
// against Keys checks both which keys appear and their order; a non-object document makes
// as_object throw.
std::vector<std::string> keysOf(const std::string& json) {
    std::vector<std::string> keys;
    const boost::json::value parsed = boost::json::parse(json);
    for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
    return keys;
}

using Keys = std::vector<std::string>;

// Only the decoder makes them empty.
static_assert(!std::is_default_constructible_v<AnyAuthResult<AuthenticationResponse>>);
// Neither the success-or-failure reply wrapper nor the internal wire error can be built from
// nothing, so every instance in these tests comes from an explicit constructor, a factory or
// decoding.
static_assert(!std::is_default_constructible_v<InternalAuthError>);

TEST(AuthenticationPayload, LoginHasFourKeysAndVerificationAddsTheOneTimePassword) {
    // The fields go in wire order: method, credential, UI-dismiss flag, timeout, then an optional
    // one-time password; leaving that password empty omits its key entirely.
    AuthenticationPayload login{AuthenticationMethod::jwt, "eyJ.token", true, 30, std::nullopt};
    const std::string loginJson = coding::encoded(login).value();
    EXPECT_EQ(keysOf(loginJson), (Keys{"authMethod", "authString", "enableUiDismiss", "finishTimeOut"}));
    EXPECT_EQ(loginJson, R"({"authMethod":"jwt","authString":"eyJ.token","enableUiDismiss":true,"finishTimeOut":30})");

    // Filling the one-time password adds exactly one key, and it comes last, after the four login
    // keys.
    login.otp = "123456";
    EXPECT_EQ(keysOf(coding::encoded(login).value()),
              (Keys{"authMethod", "authString", "enableUiDismiss", "finishTimeOut", "otp"}));
}

TEST(AuthenticationPayload, LoginMethodsMapToTheirWireTexts) {
    struct Case {
        LoginMethod method;
        std::string_view text;
    };
    // Each LoginMethod factory carries its own credential, but method() reduces it to the bare
    // AuthenticationMethod, whose raw text is all that is compared here.
    for (const Case& c : {Case{LoginMethod::mobile("+966500000001"), "mobile"}, Case{LoginMethod::email("a@b.c"), "email"},
                          Case{LoginMethod::jwt("eyJ"), "jwt"}}) {
        EXPECT_EQ(rawValue(c.method.method()), c.text);
    }
    EXPECT_EQ(fromRawValue<AuthenticationMethod>("mobile"), AuthenticationMethod::mobile);
    // Exact texts only.
    EXPECT_FALSE(fromRawValue<AuthenticationMethod>("JWT"));
    // A single wrongly cased enum text makes the whole payload fail to decode rather than fall
    // back to a default.
    EXPECT_FALSE(coding::decoded<AuthenticationPayload>(
        R"({"authMethod":"Mobile","authString":"x","enableUiDismiss":true,"finishTimeOut":1})"));
}

// False and zero are still written out, so all three keys appear, with terminalID first.
TEST(TerminalQueryPayload, EncodesItsThreeKeysInOrder) {
    EXPECT_EQ(coding::encoded(TerminalQueryPayload{"T1001", false, 0}).value(),
              R"({"terminalID":"T1001","enableUiDismiss":false,"finishTimeOut":0})");
}

TEST(AuthenticationReply, DecodesByTheStrictRules) {
    struct Case {
        std::string_view json;
        bool decodes;
    };
    // The response may be absent, null or an empty object, but userInfo needs a name; error types
    // must be known and match exactly by case, an error needs a type, and status is required and
    // case-sensitive.
    const Case cases[] = {
        {R"({"status":"success"})", true},
        {R"({"status":"success","response":null})", true},
        {R"({"status":"success","response":{}})", true},
        {R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})", true},
        {R"({"status":"success","response":{"userInfo":{"mobile":"+966"}}})", false},  // no name
        {R"({"status":"failure","error":{"type":"sessionExpired"}})", true},
        {R"({"status":"failure","error":{"type":"SessionExpired"}})", false},
        {R"({"status":"failure","error":{"type":"expired"}})", false},
        {R"({"status":"failure","error":{"message":"no type"}})", false},
        {R"({})", false},
        {R"({"status":"Success"})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coding::decoded<AnyAuthResult<AuthenticationResponse>>(c.json).has_value(), c.decodes) << c.json;
    }

    auto full = coding::decoded<AnyAuthResult<AuthenticationResponse>>(
        R"({"status":"success","response":{"userToken":"u","terminalToken":"t","userInfo":{"name":"Sara","email":"s@x.io"}},"extra":1})");
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->response());
    EXPECT_EQ(full->response()->userToken, "u");
    EXPECT_EQ(full->response()->terminalToken, "t");
    EXPECT_EQ(full->response()->userInfo->name(), "Sara");
    EXPECT_EQ(full->response()->userInfo->email(), "s@x.io");
    // Fields missing from userInfo, such as mobile here, decode as empty optionals.
    EXPECT_FALSE(full->response()->userInfo->mobile());
    EXPECT_FALSE(full->error());
}

TEST(AuthenticationErrors, WireErrorsBecomePublicErrorsWithTheirTexts) {
    struct Case {
        AuthErrorType type;
        std::optional<std::string> message;
        std::optional<std::string> description;  // none: no public form
    };
    // The rule shown: sessionExpired, serverError and invalidStatus read "Name." or, with any
    // message, "Name. Reason: message.", so an empty message gives "Reason: .". Busy,
    // unsupportedRequest and requestCancelled have a public form only when the message is absent,
    // and even an empty message removes it.
    const Case cases[] = {
        {AuthErrorType::sessionExpired, "Log in again", "Session expired. Reason: Log in again."},
        {AuthErrorType::sessionExpired, std::nullopt, "Session expired."},
        {AuthErrorType::serverError, "", "Server error. Reason: ."},
        {AuthErrorType::serverError, std::nullopt, "Server error."},
        {AuthErrorType::invalidStatus, std::nullopt, "Invalid status."},
        {AuthErrorType::invalidStatus, "Wrong OTP", "Invalid status. Reason: Wrong OTP."},
        {AuthErrorType::busy, std::nullopt, "Busy."},
        {AuthErrorType::busy, "in a job", std::nullopt},
        {AuthErrorType::unsupportedRequest, std::nullopt, "Unsupported request."},
        {AuthErrorType::unsupportedRequest, "what?", std::nullopt},
        {AuthErrorType::requestCancelled, std::nullopt, "Request cancelled."},
        {AuthErrorType::requestCancelled, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto transformed = InternalAuthError{c.type, c.message}.transformed();
        // Tags each assertion with the case's raw type and message so a failure shows which row
        // broke.
        const std::string label = std::string(rawValue(c.type)) + " / " + c.message.value_or("(none)");
        ASSERT_EQ(transformed.has_value(), c.description.has_value()) << label;
        if (transformed) {
            EXPECT_EQ(transformed->description(), *c.description) << label;
        }
    }
    EXPECT_EQ(AuthenticationError::notLoggedIn().description(), "Not logged in.");
}

TEST(AuthenticationErrors, RequestErrorsBecomeAuthenticationErrors) {
    using G = GeneralRequestError<AuthenticationError>;
    // A transport failure keeps the transport kind and its inner error kind unchanged.
    const auto timedOut = asAuthError(G::transport(MessageTransportError::timedOut()));
    ASSERT_EQ(timedOut.kind(), GeneralAuthenticationError::Kind::transport);
    EXPECT_EQ(timedOut.transportError()->kind(), MessageTransportError::Kind::timedOut);

    // A general error with no payload still counts as an authentication error, but one with no
    // detail, shown by a null pointer.
    const auto none = asAuthError(G::general(std::nullopt));
    EXPECT_EQ(none.kind(), GeneralAuthenticationError::Kind::auth);
    EXPECT_EQ(none.authError(), nullptr);

    const auto busy = asAuthError(G::general(AuthenticationError::busy()));
    ASSERT_NE(busy.authError(), nullptr);
    EXPECT_EQ(*busy.authError(), AuthenticationError::busy());

    // Another channel's error has no authentication form.
    struct OtherError {
        std::string description() const { return "other"; }
    };
    // OtherError offers only description(); converting a general error of that type gives a null
    // authentication error.
    EXPECT_EQ(asAuthError(GeneralRequestError<OtherError>::general(OtherError{})).authError(), nullptr);
}

TEST(LogoutReasonText, ReadsItsCaseNameExactly) {
    // Only the exact case name in lower camel case is read, so a capitalized text gives nothing.
    EXPECT_FALSE(LogoutReason::fromRawValue("Manual"));
    const auto requested = LogoutReason::fromRawValue("terminalRequested");
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->description(), "Terminal requested.");
}

TEST(LogoutReasonText, ServesAsAHashKeyByCase) {
    // This needs a std::hash specialization for LogoutReason; busy is listed twice, so four
    // distinct keys remain and busy is counted twice.
    std::unordered_map<LogoutReason, int> seen;
    for (LogoutReason reason : {LogoutReason::busy, LogoutReason::terminalRequested, LogoutReason::manual,
                                LogoutReason::forced, LogoutReason::busy}) {
        ++seen[reason];
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[LogoutReason::busy], 2);
}

TEST(AuthenticationReplyConsole, DescribesPresenceNeverValues) {
    auto decoded = coding::decoded<AnyAuthResult<AuthenticationResponse>>(
        R"({"status":"success","response":{"userToken":"u-secret","terminalToken":"t-secret","userInfo":{"name":"Sara","mobile":"+966500000001"}}})");
    ASSERT_TRUE(decoded);
    const std::string text = describeForConsole(*decoded);
    // Tokens and user details are reported only as present, in the fixed order status, userToken,
    // userInfo, terminalToken rather than JSON order, and the secret values never appear in the
    // text.
    EXPECT_EQ(text, "status: success, userToken: present, userInfo: present, terminalToken: present");
}

}  // namespace
}  // namespace zelcora
