// The query errors: every wire code to its public error and text, and the
// wire error inside the shared reply envelope.

#include "Support/RecordFixtures.hpp"
#include "Terminal/TerminalErrorsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/TerminalResult.hpp>

#include <gtest/gtest.h>

namespace zelcora {
namespace {

// Fails the build, not a test, if the wire error type stops satisfying the RequestError concept.
static_assert(RequestError<InternalTransactionQueryError>);

using QueryEnvelope = AnyQueryResult<TransactionQueryResponse>;

// Each row decodes a wire error, transforms it to the public error and checks kind, reason and
// description. A null or absent message gives no reason, while an empty or padded one is kept as
// it is; for example, " down " gives "Server error. Reason:  down .", with both spaces kept.
TEST(TransactionQueryErrors, EveryWireCodeBecomesItsPublicErrorWithItsText) {
    using Kind = TransactionQueryError::Kind;
    struct Case {
        const char* json;
        Kind kind;
        std::optional<std::string> reason;
        std::string description;
    };
    const Case cases[] = {
        {R"({"type":"busy"})", Kind::busy, std::nullopt, "Busy."},
        // busy has no reason: the message is not carried over.
        {R"({"type":"busy","message":"In a job"})", Kind::busy, std::nullopt, "Busy."},
        {R"({"type":"authenticationFailed","message":"x"})", Kind::authenticationFailed, "x",
         "Authentication failed. Reason: x."},
        {R"({"type":"authenticationFailed"})", Kind::authenticationFailed, std::nullopt, "Authentication failed."},
        {R"({"type":"invalidStatus","message":""})", Kind::invalidStatus, "", "Invalid status. Reason: ."},
        {R"({"type":"invalidStatus","message":null})", Kind::invalidStatus, std::nullopt, "Invalid status."},
        {R"({"type":"serverError","message":" down "})", Kind::serverError, " down ", "Server error. Reason:  down ."},
        {R"({"type":"serverError"})", Kind::serverError, std::nullopt, "Server error."},
    };
    for (const Case& c : cases) {
        const auto wire = coding::decoded<InternalTransactionQueryError>(c.json);
        // Stops this row when decoding fails, because the steps below dereference the result; the
        // JSON text names the failing row.
        ASSERT_TRUE(wire) << c.json;
        const auto transformed = wire->transformed();
        // Transforming can fail on its own, separately from decoding, so it is checked again.
        ASSERT_TRUE(transformed) << c.json;
        EXPECT_EQ(transformed->kind(), c.kind) << c.json;
        EXPECT_EQ(transformed->reason(), c.reason) << c.json;
        EXPECT_EQ(transformed->description(), c.description) << c.json;
    }
    // Encoding goes the other way: the type is written as its wire code and the message under
    // "message", in that key order.
    const InternalTransactionQueryError wire{TransactionQueryErrorType::authenticationFailed, "m"};
    EXPECT_EQ(coding::encoded(wire).value(), R"({"type":"authenticationFailed","message":"m"})");
}

// An unknown code fails the decode of the whole envelope instead of giving a failure without an
// error. That covers a job's code, a known code in another letter case, a number and a missing
// type.
TEST(TransactionQueryErrors, CodesOutsideTheFourFailTheWholeEnvelope) {
    // Job codes, a case that differs in letter case, a code of another kind.
    for (const char* error : {R"({"type":"rejected"})", R"({"type":"invalidRequest","message":"m"})",
                              R"({"type":"Busy"})", R"({"type":1})", R"({"message":"no type"})"}) {
        // For example, the "Busy" row becomes {"status":"failure","error":{"type":"Busy"}}.
        const std::string envelope = std::string(R"({"status":"failure","error":)") + error + "}";
        EXPECT_FALSE(coding::decoded<QueryEnvelope>(envelope)) << envelope;
    }
}

TEST(TransactionQueryErrors, PlugIntoTheSharedReplyRule) {
    const auto failed =
        coding::decoded<QueryEnvelope>(R"({"status":"failure","error":{"type":"serverError","message":"down"}})");
    ASSERT_TRUE(failed);
    // handled() turns a decoded envelope into the caller's result for the given operation; a
    // failure that carries an error gives that error, transformed, as the general error.
    const auto handled = failed->handled(OperationType::getTransaction);
    ASSERT_FALSE(handled);
    ASSERT_NE(handled.error().generalError(), nullptr);
    EXPECT_EQ(*handled.error().generalError(), TransactionQueryError::serverError("down"));

    // A failure with no error still fails, as the general kind with no general error attached.
    const auto bare = coding::decoded<QueryEnvelope>(R"({"status":"failure"})");
    ASSERT_TRUE(bare);
    const auto none = bare->handled(OperationType::getTransaction);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), GeneralRequestError<TransactionQueryError>::Kind::general);
    EXPECT_EQ(none.error().generalError(), nullptr);

    // A recorded success reply decodes and is handled into a reply with the device's message.
    const auto found = coding::decoded<QueryEnvelope>(
        testsupport::fixtureText("transaction-query-reply.json"));
    ASSERT_TRUE(found);
    const auto reply = found->handled(OperationType::getTransaction);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message(), "Transaction found.");
}

}  // namespace
}  // namespace zelcora
