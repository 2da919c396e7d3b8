// No console line shows a token, a login string, a JWT or a one-time
// password, whichever account flow prints it: request lines, reply lines
// (where the keys stand escaped inside the payload string) and the
// authentication object's own lines.

#include <zelcora/ZelcoraAuthentication.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Authentication/ScriptedDevice.hpp"
#include "Utilities/Redaction.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using testsupport::AuthAnswers;
using testsupport::CapturedConsole;
using testsupport::drain;
using testsupport::ScriptedDevice;

// Each of these values is searched for in every captured console line; none may appear.
const std::string mobile = "+966500000001";
const std::string email = "sara@example.com";
const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.sig";
const std::string otp = "482913";
const std::string userToken = "user-token-7f3a";
const std::string terminalToken = "terminal-token-91c2";

// Embeds the mobile number and email in the profile JSON that several replies return.
std::string profile() {
    return R"({"name":"Sara","mobile":")" + mobile + R"(","email":")" + email + R"("})";
}

TEST(AccountsConsole, NoFlowPrintsASecret) {
    CapturedConsole console;
    {
        ScriptedDevice device;
        drain();
        auto auth = ZelcoraAuthentication::create(device.net);
        drain();
        std::size_t frame = 0;
        // Replies to the frames in the order they were sent. Each request must be sent before its
        // answer is scripted, and frame counts every frame sent.
        auto answer = [&](const std::string& payload, const std::string& operation) {
            device.reply(frame++, payload, operation);
        };

        auth->authenticate(LoginMethod::mobile(mobile), true, 30, 5.0, AuthAnswers<AuthenticationObjects>().handler());
        answer(R"({"status":"success"})", "authenticate");
        auth->sendOTP(true, 30, 5.0, AuthAnswers<bool>().handler());
        answer(R"({"status":"success"})", "authenticate");
        auth->verify(otp, true, 30, 5.0, AuthAnswers<std::shared_ptr<ZelcoraUser>>().handler());
        answer(R"({"status":"success","response":{"userToken":")" + userToken + R"(","userInfo":)" + profile() + "}}",
               "verify");

        auth->authenticate(LoginMethod::email(email), true, 30, 5.0, AuthAnswers<AuthenticationObjects>().handler());
        // A failure reply, so the error path's lines are checked too.
        answer(R"({"status":"failure","error":{"type":"invalidStatus"}})", "authenticate");
        auth->authenticate(LoginMethod::jwt(jwt), true, 30, 5.0, AuthAnswers<AuthenticationObjects>().handler());
        answer(R"({"status":"success","response":{"userToken":")" + userToken + R"(","terminalToken":")" + terminalToken +
                   R"(","userInfo":)" + profile() + "}}",
               "authenticate");

        auth->connectToTerminal("T1001", userToken, true, 30, 5.0, AuthAnswers<std::shared_ptr<ZelcoraTerminal>>().handler());
        answer(R"({"status":"success","response":{"userToken":")" + userToken + R"(","terminalToken":")" + terminalToken +
                   R"("}})",
               "connectToTerminal");
        // An undecodable reply that still carries a token.
        auth->connectToTerminal("T1002", userToken, true, 30, 5.0, AuthAnswers<std::shared_ptr<ZelcoraTerminal>>().handler());
        answer(R"({"status":"maybe","response":{"userToken":")" + userToken + R"("}})", "connectToTerminal");

        auth->user()->getInfo(true, 30, 5.0, AuthAnswers<UserInfo>().handler());
        answer(R"({"status":"success","response":{"userInfo":)" + profile() + "}}", "userInfo");
        // A ping makes the device answer with a pong, which uses up a frame index that no scripted
        // answer replies to.
        device.net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::ping, std::nullopt, std::nullopt, std::nullopt);
        ++frame;  // the pong
        auth->logout(true, 30, 5.0, AuthAnswers<bool>().handler());
        answer(R"({"status":"success"})", "forget");
        // Checks that frame counted every frame the device sent: each request plus the pong.
        ASSERT_EQ(device.sentCount(), frame);

        // Tear down inside the block, while the console is still captured, so lines printed on
        // release are checked as well.
        auth.reset();
        device.net.reset();
        drain();
    }

    // Proves each kind of line was printed, so the absence checks below are not passing on an
    // empty console.
    ASSERT_TRUE(console.contains("authResult: "));
    ASSERT_TRUE(console.contains("Data received: "));
    ASSERT_TRUE(console.contains("req: "));
    // Every secret is checked against every line; a failure prints the offending line.
    for (const std::string& secret : {mobile, email, jwt, otp, userToken, terminalToken}) {
        for (const std::string& line : console.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST(AccountsConsole, ProfilesAreHiddenInPlainAndEscapedJSON) {
    const std::string plain = profile();
    // The same profile serialized as a string inside a payload field, so its quotes stand escaped.
    const std::string escaped = R"({"payload":"{\"userInfo\":{\"name\":\"Sara\",\"mobile\":\")" + mobile +
                                R"(\",\"email\":\")" + email + R"(\"}}"})";
    for (const std::string& text : {plain, escaped}) {
        const std::string shown = redactSecrets(text);
        EXPECT_EQ(shown.find(mobile), std::string::npos) << shown;
        EXPECT_EQ(shown.find(email), std::string::npos) << shown;
        // The profile's name must survive, so only the contact fields are hidden, not the whole
        // object.
        EXPECT_NE(shown.find("Sara"), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace zelcora
