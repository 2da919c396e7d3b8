/*
 * Gtest cases for the simulator's account operations: each sends a phone request through the
 * SimulatorExchange fixture and checks the reply envelope the device returns. They cover the
 * login-then-verify flow with its one-time password, terminal connection, user info and the
 * terminal list, and the failure messages for stale tokens and unknown identities. They also cover
 * the refusal of malformed requests with the problem the device records per frame, replacing the
 * account book, scripted replies, and pongs. Many checks depend on the order of calls within a
 * test, because a password is pending only after authenticate and until a successful verify, a
 * logout or a new book ends it.
 */
#include "Simulator/SimulatorExchange.hpp"

#include "Authentication/AuthenticationResult.hpp"
#include "Support/RecordFixtures.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace zelcora::simulator {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testsupport::phoneRequest;

// The fixed enableUiDismiss and finishTimeOut values form a payload the device accepts; the misfit
// cases below break it one key at a time.
json::object login(const std::string& method, const std::string& identity) {
    return {{"authMethod", method}, {"authString", identity}, {"enableUiDismiss", true}, {"finishTimeOut", 30}};
}

// The identity in a verify must match the pending login; a different one is refused as if no
// password had been sent.
json::object verification(const std::string& method, const std::string& identity, const std::string& otp) {
    auto payload = login(method, identity);
    payload["otp"] = otp;
    return payload;
}

json::object general() {
    return {{"enableUiDismiss", false}, {"finishTimeOut", 60}};
}

json::object connection(const std::string& tid) {
    return {{"terminalID", tid}, {"enableUiDismiss", false}, {"finishTimeOut", 60}};
}

json::object userTokenOf(const std::string& token) {
    return {{"userToken", token}};
}

// The message key is left out, not set to null, when no message is given, so failure("busy") is
// {"status":"failure","error":{"type":"busy"}}.
json::object failure(const std::string& type, std::optional<std::string> message = std::nullopt) {
    json::object error{{"type", type}};
    if (message) {
        error["message"] = *message;
    }
    return {{"status", "failure"}, {"error", error}};
}

// The bare success envelope with no "response", expected from operations that answer nothing on
// success.
const json::object succeeded{{"status", "success"}};

class SimulatorAccounts : public testsupport::SimulatorExchange {
protected:
    // The reply envelope the device sends for one request.
    json::object ask(const std::string& operation, std::optional<json::object> payload,
                     std::optional<json::object> authInfo = std::nullopt) {
        // A missing reply turns into an empty object, so the EXPECT_EQ that follows reports a
        // mismatch rather than dereferencing nothing.
        auto reply = exchange(operation, std::move(payload), std::move(authInfo));
        return reply ? reply->envelope : json::object{};
    }
};

// Traces the password's life. A wrong otp fails without spending it, and a second authenticate
// keeps the same password. The right otp succeeds with the user object, and repeating it
// afterwards finds no password pending.
TEST_F(SimulatorAccounts, MobileLoginSendsAPasswordThatVerifiesOnce) {
    EXPECT_EQ(ask("authenticate", login("mobile", "+966500000001")), succeeded);

    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "000000")),
              failure("invalidStatus", "Wrong one-time password"));
    // The password is asked for again under the same login: still the same one.
    EXPECT_EQ(ask("authenticate", login("mobile", "+966500000001")), succeeded);
    json::object user{{"userToken", "user-token-sara"},
                      {"userInfo", {{"name", "Sara Ali"}, {"mobile", "+966500000001"}, {"email", "sara@example.com"}}}};
    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "123456")),
              (json::object{{"status", "success"}, {"response", user}}));

    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "123456")),
              failure("invalidStatus", "No one-time password was sent"));
}

// The mismatched verify does not spend the password, since the matching one that follows still
// succeeds.
TEST_F(SimulatorAccounts, EmailLoginNeedsAKnownUserAndItsOwnPassword) {
    EXPECT_EQ(ask("authenticate", login("email", "nobody@example.com")), failure("invalidStatus", "Unknown user"));
    EXPECT_EQ(ask("authenticate", login("email", "sara@example.com")), succeeded);
    // A verification for another identity than the one that asked fails.
    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "123456")),
              failure("invalidStatus", "No one-time password was sent"));
    auto verified = ask("verify", verification("email", "sara@example.com", "123456"));
    EXPECT_EQ(verified.at("response").at("userToken"), "user-token-sara");
}

// A jwt login answers at once with no password step. A user tied to a terminal also gets its
// terminalToken while others have no such key, and an unknown token is sessionExpired.
TEST_F(SimulatorAccounts, JwtLoginAnswersWithTheUserAndTheTerminalItComesWith) {
    auto sara = ask("authenticate", login("jwt", "jwt-sara"));
    ASSERT_EQ(sara.at("status"), "success");
    EXPECT_EQ(sara.at("response").at("userToken"), "user-token-sara");
    EXPECT_EQ(sara.at("response").at("userInfo").at("name"), "Sara Ali");
    EXPECT_FALSE(sara.at("response").as_object().contains("terminalToken"));

    auto omar = ask("authenticate", login("jwt", "jwt-omar"));
    EXPECT_EQ(omar.at("response"),
              (json::object{{"userToken", "user-token-omar"},
                            {"userInfo", {{"name", "Omar Hassan"}, {"mobile", "+966500000002"}}},
                            {"terminalToken", "terminal-token-T1001"}}));

    EXPECT_EQ(ask("authenticate", login("jwt", "jwt-forged")), failure("sessionExpired", "The token is not valid"));
}

// Each row is one separate request; streaming c.tid labels the failing row. T1002 is the terminal
// the list marks busy, which is why its error carries no message.
TEST_F(SimulatorAccounts, ConnectsToKnownFreeTerminalsOnly) {
    struct Case {
        std::string tid;
        std::string userToken;
        json::object envelope;
    };
    const Case cases[] = {
        {"T1001", "user-token-sara",
         {{"status", "success"},
          {"response", {{"userToken", "user-token-sara"}, {"terminalToken", "terminal-token-T1001"}}}}},
        {"T2001", "user-token-omar",
         {{"status", "success"},
          {"response", {{"userToken", "user-token-omar"}, {"terminalToken", "terminal-token-T2001"}}}}},
        {"T1002", "user-token-sara", failure("busy")},
        {"T9999", "user-token-sara", failure("invalidStatus", "Unknown terminal")},
        {"T1001", "user-token-stale", failure("sessionExpired", "Unknown user token")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask("connectToTerminal", connection(c.tid), userTokenOf(c.userToken)), c.envelope) << c.tid;
    }
}

TEST_F(SimulatorAccounts, AnswersUserInfoAndTheTerminalList) {
    EXPECT_EQ(ask("userInfo", general(), userTokenOf("user-token-omar")),
              (json::object{{"status", "success"},
                            {"response", {{"userInfo", {{"name", "Omar Hassan"}, {"mobile", "+966500000002"}}}}}}));

    auto list = ask("terminalList", general(), userTokenOf("user-token-sara"));
    // Compared as one parsed value: boost::json object equality ignores key order, but every
    // member must match, and the second merchant lists no arabic name and its terminal no flags.
    auto expected = json::parse(R"({"status":"success","response":{"merchants":[
        {"name":{"arabic":"متجر المحاكي","english":"Simulator Store"},"terminals":[
            {"name":"Front desk","tid":"T1001","uuid":"0F6B1E52-7C1A-4B7E-9A55-2D4C1B7E0001",
             "busy":false,"is_locked":false,"has_profile":true},
            {"name":"Back office","tid":"T1002","uuid":"0F6B1E52-7C1A-4B7E-9A55-2D4C1B7E0002",
             "busy":true,"is_locked":false,"has_profile":true}]},
        {"name":{"english":"Second Shop"},"terminals":[
            {"tid":"T2001","uuid":"0F6B1E52-7C1A-4B7E-9A55-2D4C1B7E0003"}]}]}})");
    EXPECT_EQ(list, expected);

    // Each operation that needs a user token refuses a stale one with the same envelope; streaming
    // the operation names the one that failed.
    for (const char* operation : {"userInfo", "terminalList", "forget", "disconnectFromTerminal"}) {
        EXPECT_EQ(ask(operation, general(), userTokenOf("user-token-stale")),
                  failure("sessionExpired", "Unknown user token"))
            << operation;
    }
}

// Both logout and disconnection answer the bare success envelope with no response member.
TEST_F(SimulatorAccounts, LogoutAndDisconnectionSucceedWithoutAResponse) {
    EXPECT_EQ(ask("disconnectFromTerminal", general(), userTokenOf("user-token-sara")), succeeded);
    EXPECT_EQ(ask("authenticate", login("mobile", "+966500000001")), succeeded);
    EXPECT_EQ(ask("forget", general(), userTokenOf("user-token-sara")), succeeded);
    // The logout ends the login that was waiting for its password.
    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "123456")),
              failure("invalidStatus", "No one-time password was sent"));
}

TEST_F(SimulatorAccounts, TheTerminalsOwnDisconnectionCarriesItsTokenToo) {
    // terminalSession sends authInfo with a terminal token as well, and the device records no
    // problem for that frame, the first of the test.
    const auto reply = ask("disconnectFromTerminal", general(), testsupport::terminalSession);
    EXPECT_EQ(reply, succeeded);
    EXPECT_EQ(device.waitForFrame(0, 2s)->problem, "");
    // What the terminal makes of it: success, though no response came.
    const auto outcome = testsupport::decodedOrFail<AnyAuthResult<AuthenticationResponse>>(reply).handledForLogout();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);

    // A known user with an unknown terminal token gets the terminal-token message, and a stale
    // user token gets its own message even beside a valid terminal token.
    EXPECT_EQ(ask("disconnectFromTerminal", general(),
                  json::object{{"userToken", "user-token-sara"}, {"terminalToken", "terminal-token-T9999"}}),
              failure("sessionExpired", "Unknown terminal token"));
    EXPECT_EQ(ask("disconnectFromTerminal", general(),
                  json::object{{"userToken", "user-token-stale"}, {"terminalToken", "terminal-token-T1001"}}),
              failure("sessionExpired", "Unknown user token"));
}

TEST_F(SimulatorAccounts, RefusesAndNamesRequestsAPhoneShouldNotSend) {
    auto withoutKey = [](json::object payload, const char* key) {
        payload.erase(key);
        return payload;
    };
    // Every row is answered with the same message-less unsupportedRequest, and only the recorded
    // problem tells them apart. The device matches "JWT" against the lower-case methods and
    // refuses it, takes "30" as a string of the wrong kind, and treats an empty authInfo object
    // unlike no authInfo.
    const testsupport::MisfitRequest cases[] = {
        {"authenticate", login("mobile", "+966500000001"), json::object{},
         "authenticate carries authInfo"},
        {"authenticate", testsupport::withMember(login("mobile", "+966500000001"), "otp", nullptr), std::nullopt,
         "payload has an unexpected key \"otp\""},
        {"authenticate", login("JWT", "jwt-sara"), std::nullopt,
         "payload \"authMethod\" is not \"mobile\", \"email\" or \"jwt\""},
        {"authenticate", testsupport::withMember(login("mobile", "x"), "finishTimeOut", "30"), std::nullopt,
         "payload \"finishTimeOut\" is missing or of the wrong kind"},
        {"authenticate", std::nullopt, std::nullopt, "request has no payload object"},
        {"verify", login("mobile", "+966500000001"), std::nullopt, "payload \"otp\" is missing or of the wrong kind"},
        {"connectToTerminal", withoutKey(connection("T1001"), "terminalID"), userTokenOf("user-token-sara"),
         "payload \"terminalID\" is missing or of the wrong kind"},
        {"userInfo", testsupport::withMember(general(), "enableUiDismiss", 1), userTokenOf("user-token-sara"),
         "payload \"enableUiDismiss\" is missing or of the wrong kind"},
        {"terminalList", general(), std::nullopt, "authInfo has no userToken"},
        {"forget", general(), json::object{{"userToken", "user-token-sara"}, {"terminalToken", "t"}},
         "authInfo carries a terminalToken"},
    };
    // Row i is frame i because each ask sends one frame and none are sent before the loop, so the
    // compliant request afterwards is frame std::size(cases).
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ask(c.operation, c.payload, c.authInfo), failure("unsupportedRequest")) << c.problem;
        auto frame = device.waitForFrame(i, 2s);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->problem, c.problem);
    }
    // A request as the phone sends it is named nothing.
    ask("userInfo", general(), userTokenOf("user-token-sara"));
    EXPECT_EQ(device.waitForFrame(std::size(cases), 2s)->problem, "");
}

// The new book replaces the built-in accounts. It forgets the pending login, and its own otp and
// tokens apply. A merchant with no names lists "name":{}, and a terminal with only tid and uuid
// lists only those. The built-in users and tokens stop working.
TEST_F(SimulatorAccounts, TakesAnAccountBookOfTheTestsOwn) {
    Accounts book;
    book.otp = "4242";
    book.users = {{"Test User", std::nullopt, "sara@example.com", "tok-1", std::nullopt, std::nullopt}};
    book.merchants = {{std::nullopt, std::nullopt, {{std::nullopt, "X1", "U1", std::nullopt, std::nullopt,
                                                      std::nullopt, "term-tok-1"}}}};
    EXPECT_EQ(ask("authenticate", login("email", "sara@example.com")), succeeded);
    device.setAccounts(book);
    EXPECT_EQ(device.accounts().otp, "4242");
    // A new book forgets the password that was sent under the old one.
    EXPECT_EQ(ask("verify", verification("email", "sara@example.com", "4242")),
              failure("invalidStatus", "No one-time password was sent"));

    EXPECT_EQ(ask("authenticate", login("email", "sara@example.com")), succeeded);
    EXPECT_EQ(ask("verify", verification("email", "sara@example.com", "4242")).at("response").at("userToken"),
              "tok-1");
    EXPECT_EQ(ask("connectToTerminal", connection("X1"), userTokenOf("tok-1")).at("response").at("terminalToken"),
              "term-tok-1");
    EXPECT_EQ(ask("terminalList", general(), userTokenOf("tok-1")).at("response"),
              json::parse(R"({"merchants":[{"name":{},"terminals":[{"tid":"X1","uuid":"U1"}]}]})"));
    EXPECT_EQ(ask("authenticate", login("mobile", "+966500000001")), failure("invalidStatus", "Unknown user"));
    EXPECT_EQ(ask("userInfo", general(), userTokenOf("user-token-sara")),
              failure("sessionExpired", "Unknown user token"));
}

// Two replies are scripted for one operation before asking, and they come back in the order
// scripted. The size check ties the loop to exactly six error types.
TEST_F(SimulatorAccounts, ScriptsEveryWireErrorTypeWithAndWithoutAMessage) {
    for (const auto& type : authErrorTypes) {
        device.scriptNext("userInfo", Script::failure(type));
        device.scriptNext("userInfo", Script::failure(type, "Because."));
        EXPECT_EQ(ask("userInfo", general(), userTokenOf("user-token-sara")), failure(type)) << type;
        EXPECT_EQ(ask("userInfo", general(), userTokenOf("user-token-sara")), failure(type, "Because.")) << type;
    }
    EXPECT_EQ(authErrorTypes.size(), 6u);
}

// A scripted reply answers in place of the device's own handling, so the failed verify leaves the
// pending password in place for the next one.
TEST_F(SimulatorAccounts, AScriptedReplyLeavesTheLoginStateAlone) {
    EXPECT_EQ(ask("authenticate", login("mobile", "+966500000001")), succeeded);
    device.scriptNext("verify", Script::failure("serverError"));
    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "123456")), failure("serverError"));
    // The device did not look at that verification, so the password still waits.
    EXPECT_EQ(ask("verify", verification("mobile", "+966500000001", "123456")).at("status"), "success");
}

// A ping sent unprompted draws pongs that the device records but never answers, as the final
// quietFor checks. An empty or a full authInfo is accepted, while a missing authInfo or a payload
// is named as a problem. Frame 1 keeps the terminal token it was sent with.
TEST_F(SimulatorAccounts, RecordsThePongsThatAnswerItsPingsWithoutAnsweringThem) {
    ASSERT_TRUE(device.sendUnsolicited("ping"));
    auto ping = phone.next();
    ASSERT_TRUE(ping);
    ASSERT_TRUE(phone.send(phoneRequest("pong", "G1", std::nullopt, json::object{})));
    ASSERT_TRUE(phone.send(phoneRequest("pong", "G2", std::nullopt,
                                        json::object{{"userToken", "u"}, {"terminalToken", "t"}})));
    ASSERT_TRUE(phone.send(phoneRequest("pong", "G3")));
    ASSERT_TRUE(phone.send(phoneRequest("pong", "G4", general(), json::object{})));
    const char* problems[] = {"", "", "pong has no authInfo", "pong carries a payload"};
    for (std::size_t i = 0; i < std::size(problems); ++i) {
        auto frame = device.waitForFrame(i, 2s);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->problem, problems[i]) << i;
    }
    EXPECT_EQ(device.frames()[1].header()->at("authInfo").at("terminalToken"), "t");
    EXPECT_TRUE(phone.quietFor(100ms));
}

}  // namespace
}  // namespace zelcora::simulator
