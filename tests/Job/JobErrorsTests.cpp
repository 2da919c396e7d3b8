/*
 * Checks how the device's failure replies reach the caller. A reply envelope is decoded as a
 * purchase or cancel result, turned into a public error by handled(), and compared by its
 * description text. The file also pins the JSON form a cancellation error reads and writes, how
 * wire errors encode, and what asCancelError keeps from a general request error.
 */
#include "Job/JobErrorsCoding.hpp"
#include "Job/JobResponsesCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/Json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using coding::decoded;
using PurchaseEnvelope = AnyRequestResult<PurchaseResponse, InternalTransactionError>;
using CancelEnvelope = AnyRequestResult<JobCancellationResponse, InternalJobCancellationError>;

// Builds a failure envelope. For example, ("busy", "Try later") gives
// {"status":"failure","error":{"type":"busy","message":"Try later"}}. The closing "}}" ends the
// error object and then the envelope.
std::string failureReply(const std::string& type, std::optional<std::string> message) {
    std::string error = R"({"type":")" + type + '"';
    if (message) error += R"(,"message":")" + *message + '"';
    return R"({"status":"failure","error":)" + error + "}}";
}

// The description of the public error a failure reply hands the caller, or
// "(none)" when the reply has no public error, "(transport) ..." for a
// transport failure and "(undecodable)" when the envelope does not decode.
template <class Envelope>
std::string outcomeOf(const std::string& reply, OperationType operation) {
    // The checks run in order: the envelope fails to decode, then success, then a transport error,
    // then a general error. Anything left is "(none)".
    auto envelope = decoded<Envelope>(reply);
    if (!envelope) return "(undecodable)";
    auto handled = std::move(*envelope).handled(operation);
    if (handled) return "(success)";
    const auto& error = handled.error();
    if (const MessageTransportError* transport = error.transportError()) return "(transport) " + transport->description();
    if (const auto* general = error.generalError()) return general->description();
    return "(none)";
}

// Every wire code reaches the caller as the public error of its name, with
// its exact text; only the five kinds with a reason keep the device's message.
TEST(JobErrors, EveryJobCodeBecomesItsPublicErrorWithItsText) {
    struct Case {
        const char* type;
        std::optional<std::string> message;
        std::string text;
    };
    // Whether a message is present, not what it says, decides the text. An empty message still
    // yields "Reason: .". Only rejected, authenticationFailed, invalidStatus, serverError and
    // invalidRequest show a reason.
    const Case cases[] = {
        {"busy", std::nullopt, "Busy."},
        {"busy", "Try later", "Busy."},
        {"rejected", std::nullopt, "Rejected."},
        {"rejected", "", "Rejected. Reason: ."},
        {"rejected", "Card expired", "Rejected. Reason: Card expired."},
        {"authenticationFailed", std::nullopt, "Authentication failed."},
        {"authenticationFailed", "Bad token", "Authentication failed. Reason: Bad token."},
        {"invalidStatus", std::nullopt, "Invalid status."},
        {"invalidStatus", " spaced ", "Invalid status. Reason:  spaced ."},
        {"serverError", std::nullopt, "Server error."},
        {"serverError", "x", "Server error. Reason: x."},
        {"invalidRequest", std::nullopt, "Invalid request."},
        {"invalidRequest", "No amount", "Invalid request. Reason: No amount."},
        {"invalidAdminPin", std::nullopt, "Invalid admin pin."},
        {"invalidAdminPin", "1234 is wrong", "Invalid admin pin."},
        {"cancelled", std::nullopt, "Cancelled."},
        {"cancelled", "By the customer", "Cancelled."},
        {"requestCancelled", std::nullopt, "Request cancelled."},
        {"requestCancelled", "x", "Request cancelled."},
        {"cancelledWithReversal", std::nullopt, "Cancelled with reversal."},
        {"cancelledWithReversal", "x", "Cancelled with reversal."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf<PurchaseEnvelope>(failureReply(c.type, c.message), OperationType::purchase), c.text)
            << c.type << " / " << c.message.value_or("(no message)");
    }
}

// transformed() keeps the reason for a kind that has one and drops it for busy.
// serviceDisconnected carries no reason at all.
TEST(JobErrors, TransformedKeepsTheReasonOnlyWhereTheKindHasOne) {
    const InternalTransactionError rejected{TransactionErrorType::rejected, std::string("R")};
    EXPECT_EQ(rejected.transformed(), TransactionError::rejected(std::string("R")));
    const InternalTransactionError silent{TransactionErrorType::rejected, std::nullopt};
    EXPECT_EQ(silent.transformed(), TransactionError::rejected(std::nullopt));
    const InternalTransactionError busy{TransactionErrorType::busy, std::string("R")};
    ASSERT_TRUE(busy.transformed());
    EXPECT_EQ(busy.transformed()->reason(), std::nullopt);
    const InternalJobCancellationError disconnected{JobCancellationType::serviceDisconnected, std::string("R")};
    EXPECT_EQ(disconnected.transformed(), JobCancellationError::serviceDisconnected());
}

TEST(JobErrors, EnvelopesThatDoNotDecodeAndTheRuleOfTheRest) {
    struct Case {
        const char* reply;
        std::string outcome;
    };
    // An unknown type, a miscased type, a missing type or a non-string message makes the whole
    // envelope undecodable, as does an unknown status. A null message is accepted. A failure with
    // no error, or a null one, gives no public error. A success without a response becomes a
    // transport error.
    const Case cases[] = {
        {R"({"status":"failure","error":{"type":"declined"}})", "(undecodable)"},
        {R"({"status":"failure","error":{"type":"Busy"}})", "(undecodable)"},
        {R"({"status":"failure","error":{"message":"no type"}})", "(undecodable)"},
        {R"({"status":"failure","error":{"type":"busy","message":7}})", "(undecodable)"},
        {R"({"status":"done"})", "(undecodable)"},
        {R"({"status":"failure","error":{"type":"busy","message":null}})", "Busy."},
        {R"({"status":"failure"})", "(none)"},
        {R"({"status":"failure","error":null})", "(none)"},
        {R"({"status":"success"})",
         "(transport) Failed to receive a response. Reason: Purchase result status is success but the response is "
         "missing."},
        // An error beside a success must decode, and is then ignored.
        {R"({"status":"success","response":{"status":"declined"},"error":{"type":"busy"}})", "(success)"},
        {R"({"status":"success","response":{"status":"declined"},"error":{"type":"nope"}})", "(undecodable)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf<PurchaseEnvelope>(c.reply, OperationType::purchase), c.outcome) << c.reply;
    }
}

TEST(JobErrors, EveryCancelCodeBecomesItsPublicErrorWithItsText) {
    struct Case {
        const char* reply;
        std::string outcome;
    };
    // serviceDisconnected drops the device's message; serverError keeps it. busy is not a cancel
    // code, and a job's response shape does not decode as a cancel response.
    const Case cases[] = {
        {R"({"status":"failure","error":{"type":"serviceDisconnected","message":"Gone"}})", "Service disconnected."},
        {R"({"status":"failure","error":{"type":"serviceDisconnected"}})", "Service disconnected."},
        {R"({"status":"failure","error":{"type":"serverError"}})", "Server error."},
        {R"({"status":"failure","error":{"type":"serverError","message":"Too late"}})",
         "Server error. Reason: Too late."},
        {R"({"status":"failure","error":{"type":"busy"}})", "(undecodable)"},
        {R"({"status":"failure"})", "(none)"},
        {R"({"status":"success"})",
         "(transport) Failed to receive a response. Reason: Cancel result status is success but the response is "
         "missing."},
        {R"({"status":"success","response":{"jobID":"J-1"}})", "(success)"},
        // A job's own reply is no cancellation.
        {R"({"status":"success","response":{"status":"approved"}})", "(undecodable)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf<CancelEnvelope>(c.reply, OperationType::cancel), c.outcome) << c.reply;
    }
}

// Only keys naming a kind are counted, and there must be exactly one. Unknown keys and unknown
// inner members are ignored. A reason must be a string or null.
TEST(JobErrors, ACancellationErrorReadsItsOwnJsonForm) {
    struct Case {
        const char* json;
        std::optional<JobCancellationError> error;  // none: the reading fails
    };
    const Case cases[] = {
        {R"({"serverError":{}})", JobCancellationError::serverError(std::nullopt)},
        {R"({"serverError":{"reason":"Down"}})", JobCancellationError::serverError(std::string("Down"))},
        {R"({"serverError":{"reason":null}})", JobCancellationError::serverError(std::nullopt)},
        {R"({"serviceDisconnected":{"ignored":1},"other":true})", JobCancellationError::serviceDisconnected()},
        {R"({})", std::nullopt},
        {R"({"other":{}})", std::nullopt},
        {R"({"serverError":{},"serviceDisconnected":{}})", std::nullopt},
        {R"({"serverError":"Down"})", std::nullopt},
        {R"({"serverError":{"reason":5}})", std::nullopt},
        {R"({"serviceDisconnected":[]})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case& c : cases) {
        auto error = decoded<JobCancellationError>(c.json);
        if (c.error) {
            // On an unexpected failure, the failure's reason is printed next to the input.
            ASSERT_TRUE(error) << c.json << ": " << error.error().reason;
            EXPECT_EQ(*error, *c.error) << c.json;
        } else {
            EXPECT_FALSE(error) << c.json;
        }
    }
    // The text is exactly the record's own; where it failed travels beside it.
    for (const char* json : {"{}", R"({"serverError":{},"serviceDisconnected":{}})"}) {
        auto error = decoded<JobCancellationError>(json);
        ASSERT_FALSE(error) << json;
        EXPECT_EQ(error.error().description(), "Invalid number of keys found, expected one.") << json;
        EXPECT_EQ(error.error().place, "the top level") << json;
    }
    // Inside an array the place is the element's index, here [1] for the second element.
    auto nested = decoded<std::vector<JobCancellationError>>(R"([{"serviceDisconnected":{}},{"other":{}}])");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().description(), "Invalid number of keys found, expected one.");
    EXPECT_EQ(nested.error().place, "[1]");
    // So the application reads them too.
    auto published = fromJson<JobCancellationError>("{}");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().description(), "Invalid number of keys found, expected one.");
    EXPECT_EQ(published.error().place, "the top level");
}

// The reason is written only when present, and serviceDisconnected always writes an empty object.
TEST(JobErrors, ACancellationErrorWritesItsOwnJsonForm) {
    EXPECT_EQ(coding::encoded(JobCancellationError::serverError(std::nullopt)).value(), R"({"serverError":{}})");
    EXPECT_EQ(coding::encoded(JobCancellationError::serverError(std::string("Down"))).value(),
              R"({"serverError":{"reason":"Down"}})");
    EXPECT_EQ(coding::encoded(JobCancellationError::serviceDisconnected()).value(), R"({"serviceDisconnected":{}})");
}

// A wire error writes its type, plus its message only when one is set.
TEST(JobErrors, WireErrorsWriteTheirCodeAndMessage) {
    EXPECT_EQ(coding::encoded(InternalTransactionError{TransactionErrorType::cancelledWithReversal, std::nullopt}).value(),
              R"({"type":"cancelledWithReversal"})");
    EXPECT_EQ(coding::encoded(InternalJobCancellationError{JobCancellationType::serverError, std::string("m")}).value(),
              R"({"type":"serverError","message":"m"})");
}

// A transport error passes through unchanged. A general error with no cancellation error,
// including one built from a job's error, becomes the cancel kind with no cancellation error
// inside.
TEST(JobErrors, TheCancellationFormOfARequestErrorKeepsOnlyWhatIsACancellations) {
    using RequestError = GeneralRequestError<JobCancellationError>;
    const auto timedOut = asCancelError(RequestError::transport(MessageTransportError::timedOut()));
    ASSERT_NE(timedOut.transportError(), nullptr);
    EXPECT_EQ(timedOut.description(), "Request timed out. Reason: Processing time exceeded set timeout.");

    const auto none = asCancelError(RequestError::general(std::nullopt));
    EXPECT_EQ(none.kind(), GeneralCancellationError::Kind::cancel);
    EXPECT_EQ(none.cancelError(), nullptr);

    const auto disconnected = asCancelError(RequestError::general(JobCancellationError::serviceDisconnected()));
    ASSERT_NE(disconnected.cancelError(), nullptr);
    EXPECT_EQ(disconnected.description(), "Service disconnected.");

    // A job's error is no cancellation's.
    const auto other = asCancelError(GeneralRequestError<TransactionError>::general(TransactionError::busy()));
    EXPECT_EQ(other.kind(), GeneralCancellationError::Kind::cancel);
    EXPECT_EQ(other.cancelError(), nullptr);
}

}  // namespace
}  // namespace zelcora
