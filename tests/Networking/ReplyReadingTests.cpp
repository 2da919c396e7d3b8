// Reading a reply on its own, over the accounts' envelope: what each reply
// tells the channel and at which stage a failure arose, the logout variant,
// and a reply for an object that is gone.

#include "Networking/ReplyReading.hpp"

#include "Authentication/AuthenticationResult.hpp"
#include "User/UserRecordsCoding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using InfoEnvelope = AnyAuthResult<UserInfoResponse>;
using LogoutEnvelope = AnyAuthResult<AuthenticationResponse>;

// Wraps a payload as a reply that arrived for userInfo, so most cases below differ only in their
// bytes; a transport failure is built directly as a Failure instead.
ReplyResult replyOf(std::string payload) { return Reply{OperationType::userInfo, std::move(payload)}; }

// The cases run through the stages in the order a reply meets them: a time-out fails at transport
// before anything is decoded, "<html>" and "{}" fail at decoding (not JSON, or JSON without a
// status), the next three decode but break the rule that status and body must agree, and the last
// one succeeds.
TEST(ReplyReading, EachReplyGivesTheValueOrTheFailureWithItsStage) {
    // The full text for a success status without a response; a string is also a prefix of itself,
    // so the starts_with check below matches it exactly.
    const std::string missing =
        "Failed to receive a response. Reason: User info result status is success but the response is missing.";
    // An empty stage marks the success case, and `heard` is then compared whole with the decoded
    // name; otherwise it is only a prefix of the failure's description.
    const struct {
        const char* name;
        ReplyResult reply;
        std::optional<ReplyStage> stage;  // none: success
        std::string heard;                // the name, or a prefix of the failure's text
    } cases[] = {
        {"time-out", Failure{MessageTransportError::timedOut()}, ReplyStage::transport,
         "Request timed out. Reason: Processing time exceeded set timeout."},
        {"undecodable", replyOf("<html>"), ReplyStage::decoding, "Failed to parse the response. Reason: "},
        {"no status", replyOf("{}"), ReplyStage::decoding, "Failed to parse the response. Reason: "},
        {"success without response", replyOf(R"({"status":"success"})"), ReplyStage::rule, missing},
        {"failure without error", replyOf(R"({"status":"failure"})"), ReplyStage::rule, "Unknown"},
        {"failure", replyOf(R"({"status":"failure","error":{"type":"serverError","message":"down"}})"),
         ReplyStage::rule, "Server error. Reason: down."},
        {"success", replyOf(R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})"), std::nullopt,
         "Sara"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decodes into InfoEnvelope and maps every failure into GeneralAuthenticationError, with
        // the operation the caller sent passed in beside the reply.
        const auto reading =
            readReply<InfoEnvelope, GeneralAuthenticationError>(c.reply, OperationType::userInfo);
        // ASSERT rather than EXPECT, so a case of the wrong kind stops before the outcome is read
        // as the other kind.
        ASSERT_EQ(reading.succeeded(), !c.stage);
        if (!c.stage) {
            EXPECT_EQ(reading.outcome->userInfo().name(), c.heard);
            continue;
        }
        EXPECT_EQ(reading.stage, *c.stage);
        // Only a prefix is compared, because a decoding failure's reason continues with text from
        // the decoder that no case fixes.
        EXPECT_TRUE(reading.outcome.error().description().starts_with(c.heard))
            << reading.outcome.error().description();
    }
}

// With ReplyRule::emptySuccess a success status needs no response, but a response that is present
// must still decode: a userToken of 5 fails parsing. An error type with no public form, such as
// "busy", is heard as Unknown, like a missing error.
TEST(ReplyReading, TheLogoutVariantSucceedsWithOrWithoutAResponse) {
    const struct {
        const char* name;
        ReplyResult reply;
        const char* heard;  // a prefix of the failure's text, or "true"
    } cases[] = {
        {"success without response", replyOf(R"({"status":"success"})"), "true"},
        {"success with response", replyOf(R"({"status":"success","response":{"userToken":"u"}})"), "true"},
        {"success with an undecodable response", replyOf(R"({"status":"success","response":{"userToken":5}})"),
         "Failed to parse the response. Reason: "},
        {"empty object", replyOf("{}"), "Failed to parse the response. Reason: "},
        {"timed out", Failure{MessageTransportError::timedOut()},
         "Request timed out. Reason: Processing time exceeded set timeout."},
        {"failure without error", replyOf(R"({"status":"failure"})"), "Unknown"},
        {"failure whose error has no public form",
         replyOf(R"({"status":"failure","error":{"type":"busy","message":"m"}})"), "Unknown"},
        {"failure with error", replyOf(R"({"status":"failure","error":{"type":"serverError","message":"down"}})"),
         "Server error. Reason: down."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = readReply<LogoutEnvelope, GeneralAuthenticationError, ReplyRule::emptySuccess>(
            c.reply, OperationType::forget);
        // Success and failure become one string, so one prefix check covers both; a success
        // carrying false would read "false" and match no case.
        const std::string heard = reading.outcome ? (*reading.outcome ? "true" : "false")
                                                  : reading.outcome.error().description();
        EXPECT_TRUE(heard.starts_with(c.heard)) << heard;
    }
}

// A channel that must see the envelope before the rule (a login's
// one-time-password step) reads it in two steps, with the same outcome.
TEST(ReplyReading, TheEnvelopeAndTheRuleMayBeReadApart) {
    // readEnvelope stops after decoding and the status, so the caller can inspect the envelope
    // before any rule is applied.
    auto envelope = readEnvelope<InfoEnvelope, GeneralAuthenticationError>(
        replyOf(R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})"));
    ASSERT_TRUE(envelope.succeeded());
    EXPECT_EQ(envelope.outcome->status(), RequestStatus::success);
    // applyRule takes the envelope by move with the operation and gives the reading that readReply
    // gives in one step.
    const auto reading = applyRule<GeneralAuthenticationError>(std::move(*envelope.outcome), OperationType::userInfo);
    ASSERT_TRUE(reading.succeeded());
    EXPECT_EQ(reading.outcome->userInfo().name(), "Sara");
}

TEST(ReplyReading, AReplyForAnOwnerThatIsGoneIsDroppedAndALiveOneIsHeldThroughout) {
    auto owner = std::make_shared<int>(7);
    std::vector<int> seen;
    std::weak_ptr<int> watched = owner;
    // heldReply is given only a weak reference; the handler receives the held object by reference,
    // so it sees 7.
    auto handler = heldReply(std::weak_ptr<int>(owner), [&](int& held, ReplyResult) {
        // The test drops its own strong reference from inside the handler.
        owner.reset();  // the application lets go from inside
        seen.push_back(held);
        // The object is still alive here, so heldReply must hold its own strong reference for the
        // whole call.
        EXPECT_FALSE(watched.expired()) << "held for the whole call";
    });
    handler(Failure{MessageTransportError::timedOut()});
    EXPECT_EQ(seen, std::vector<int>{7});
    // Once the call returns, heldReply's reference was the last one, so the object is freed.
    EXPECT_TRUE(watched.expired());
    // The owner is gone now, so the handler never runs for this reply, whatever the reply holds.
    handler(replyOf("{}"));
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace zelcora
