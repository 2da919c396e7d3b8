// The one reply step on its own, over the accounts' envelope: each outcome is
// answered once, recorded in the order the channel asks for, and a reply for
// an object that is gone is dropped.

#include "Networking/ReplyStep.hpp"

#include "Authentication/AuthenticationResult.hpp"
#include "User/UserRecordsCoding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using InfoStep = ReplyStep<AnyAuthResult<UserInfoResponse>, GeneralAuthenticationError, std::string>;
using LogoutStep = ReplyStep<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError, bool,
                             ReplyRule::emptySuccess>;
using Lines = std::vector<std::string>;

// Wraps a payload as a reply that arrived for userInfo; transport failures are built as a Failure
// instead.
ReplyResult replyOf(std::string payload) { return Reply{OperationType::userInfo, std::move(payload)}; }

// Gives the text used in "record:" lines; the return after the switch covers a value outside the
// three enumerators.
const char* stageName(ReplyStage stage) {
    switch (stage) {
        case ReplyStage::transport: return "transport";
        case ReplyStage::decoding: return "decoding";
        case ReplyStage::rule: return "rule";
    }
    return "";
}

// A step whose every part writes what it did on `lines`.
InfoStep notingStep(const std::shared_ptr<int>& owner, Lines& lines, FailureOrder order) {
    InfoStep step;
    step.owner = owner;
    step.operation = OperationType::userInfo;
    step.order = order;
    // Each part appends one line, so the final `lines` shows which parts ran and in what order.
    step.settle = [&lines](bool succeeded) { lines.push_back(succeeded ? "settle:success" : "settle:failure"); };
    step.recordFailure = [&lines](const GeneralAuthenticationError&, ReplyStage stage) {
        lines.push_back(std::string("record:") + stageName(stage));
    };
    step.answer = [&lines](Result<std::string, GeneralAuthenticationError> outcome) {
        lines.push_back("answer:" + (outcome ? *outcome : outcome.error().description()));
    };
    // For a success, the answer-then-record order is fixed by this lambda itself, not by the
    // FailureOrder, which governs failures only.
    step.succeed = [&lines](UserInfoResponse response, const auto& answer) {
        answer(response.userInfo().name());
        lines.push_back("record:success");
    };
    return step;
}

// Every failure case runs under each of the three recording choices, and every run must settle
// first, as a failure.
TEST(ReplyStep, EachOutcomeIsSettledFirstAndRecordedWhereTheChannelAsks) {
    const std::string missing =
        "answer:Failed to receive a response. Reason: User info result status is success but the response is missing.";
    const struct {
        const char* name;
        ReplyResult reply;
        const char* stage;
        std::string answer;  // "answer:" and a prefix of what the caller hears
    } cases[] = {
        {"time-out", Failure{MessageTransportError::timedOut()}, "record:transport",
         "answer:Request timed out. Reason: Processing time exceeded set timeout."},
        {"undecodable", replyOf("<html>"), "record:decoding", "answer:Failed to parse the response. Reason: "},
        {"no status", replyOf("{}"), "record:decoding", "answer:Failed to parse the response. Reason: "},
        {"success without response", replyOf(R"({"status":"success"})"), "record:rule", missing},
        {"failure without error", replyOf(R"({"status":"failure"})"), "record:rule", "answer:Unknown"},
        {"failure", replyOf(R"({"status":"failure","error":{"type":"serverError","message":"down"}})"), "record:rule",
         "answer:Server error. Reason: down."},
    };
    const struct {
        const char* name;
        Recording recording;
    } orders[] = {{"before", Recording::beforeAnswer}, {"after", Recording::afterAnswer}, {"never", Recording::never}};

    auto owner = std::make_shared<int>(0);
    for (const auto& c : cases) {
        for (const auto& o : orders) {
            SCOPED_TRACE(std::string(c.name) + ", recorded " + o.name);
            Lines lines;
            // All three stages get the same recording choice here, so only the stage the case
            // fails at matters.
            notingStep(owner, lines, {o.recording, o.recording, o.recording})(c.reply);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[0], "settle:failure");
            // Traced: beforeAnswer gives settle, record, answer, so the answer is at 2;
            // afterAnswer gives settle, answer, record, and never gives settle, answer, so for
            // both the answer is at 1.
            const std::size_t answerAt = o.recording == Recording::beforeAnswer ? 2 : 1;
            // Never recording leaves just the settle and answer lines.
            ASSERT_EQ(lines.size(), o.recording == Recording::never ? 2u : 3u);
            EXPECT_TRUE(lines[answerAt].starts_with(c.answer)) << lines[answerAt];
            if (o.recording != Recording::never) {
                EXPECT_EQ(lines[o.recording == Recording::beforeAnswer ? 1 : 2], c.stage);
            }
        }
    }

    // The three stages are ordered independently: a job records a transport
    // failure before its handler and the device's failure after it.
    Lines lines;
    // Only the third choice bears on this rule failure, so its record comes after the answer even
    // though the other two stages record before it.
    notingStep(owner, lines, {Recording::beforeAnswer, Recording::beforeAnswer, Recording::afterAnswer})(
        replyOf(R"({"status":"failure"})"));
    EXPECT_EQ(lines, (Lines{"settle:failure", "answer:Unknown", "record:rule"}));

    lines.clear();
    // With every stage set to never, a success still records, because succeed records it.
    notingStep(owner, lines, {Recording::never, Recording::never, Recording::never})(
        replyOf(R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})"));
    EXPECT_EQ(lines, (Lines{"settle:success", "answer:Sara", "record:success"}));
}

// The logout step yields a bool and accepts a success status without a response; each reply must
// be answered exactly once.
TEST(ReplyStep, TheLogoutVariantSucceedsWithOrWithoutAResponse) {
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
    auto owner = std::make_shared<int>(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines heard;
        LogoutStep step;
        step.owner = owner;
        step.operation = OperationType::forget;
        step.answer = [&heard](AuthResult<bool> outcome) {
            heard.push_back(outcome ? (*outcome ? "true" : "false") : outcome.error().description());
        };
        // succeed receives the bool and passes it straight to the answer, so the outcome "true"
        // marks a success.
        step.succeed = [](bool succeeded, const auto& answer) { answer(succeeded); };
        step(c.reply);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_TRUE(heard[0].starts_with(c.heard)) << heard[0];
    }
}

// The owner is released before any reply arrives.
TEST(ReplyStep, AReplyForAnObjectThatIsGoneIsDropped) {
    Lines lines;
    auto owner = std::make_shared<int>(0);
    auto step = notingStep(owner, lines, {});
    owner.reset();
    // Neither a failure nor a success reaches settle, answer or record once the owner is gone.
    step(Failure{MessageTransportError::timedOut()});
    step(replyOf(R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})"));
    EXPECT_TRUE(lines.empty());
}

TEST(ReplyStep, WithoutItsConnectionTheCallerHearsAtOnceAndNothingIsRecorded) {
    Lines lines;
    auto owner = std::make_shared<int>(0);
    // A default-constructed weak_ptr to the network is already expired, so the send cannot go out.
    notingStep(owner, lines, {}).send(std::weak_ptr<ZelcoraNetwork>(), NetworkMessage<EmptyPayload>(OperationType::userInfo),
                                      1.0);
    // The caller hears at once, with no settle and no record line.
    EXPECT_EQ(lines, (Lines{"answer:Failed to send the request. Reason: The associated ZelcoraDevice object is no "
                            "longer in memory."}));
}

TEST(ReplyStep, TheEnvelopeMayBeAnsweredBeforeTheRule) {
    Lines lines;
    auto owner = std::make_shared<int>(0);
    auto step = notingStep(owner, lines, {});
    // beforeRule sees the decoded envelope before the rule: returning true ends the step there,
    // and returning false lets it go on as usual.
    step.beforeRule = [&lines](const AnyAuthResult<UserInfoResponse>& envelope) {
        lines.push_back("before rule");
        return envelope.status() == RequestStatus::failure;
    };
    // A failure status makes beforeRule return true, so nothing is settled, answered or recorded.
    step(replyOf(R"({"status":"failure"})"));
    EXPECT_EQ(lines, (Lines{"before rule"}));
    lines.clear();
    // For a success beforeRule returns false, and the usual settle, answer and record follow it.
    step(replyOf(R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})"));
    EXPECT_EQ(lines, (Lines{"before rule", "settle:success", "answer:Sara", "record:success"}));
}

TEST(ReplyStep, AnEmptyHandlerIsSkipped) {
    auto owner = std::make_shared<int>(0);
    Lines lines;
    auto step = notingStep(owner, lines, {});
    // An empty answer is skipped without an error; settling and recording still happen for both
    // replies.
    step.answer = nullptr;
    step(Failure{MessageTransportError::timedOut()});
    step(replyOf(R"({"status":"success","response":{"userInfo":{"name":"Sara"}}})"));
    // The success still records, because succeed's own line does not depend on whether an answer
    // handler is set.
    EXPECT_EQ(lines, (Lines{"settle:failure", "record:transport", "settle:success", "record:success"}));
}

}  // namespace
}  // namespace zelcora
