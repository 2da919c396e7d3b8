/*
 * Tests the request envelope: a JSON object with a status, an optional response and an optional
 * wire error. The envelope is decoded and encoded through the coding::Fields visitors, and
 * handled() turns it into the caller's result. A sample channel stands in for a real one: a public
 * error, a wire error whose transformed() maps busy to nothing, and a response with one token.
 * EnumText gives the error enum its wire texts. The tests cover each combination of status and
 * presence, decoding failures, the encoded field order, and taking the response out of an rvalue
 * envelope.
 */
#include "Utilities/RequestResultCoding.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

// A channel of the shape every channel has: a public error with a text, and a
// wire error whose codes map to it, some of them to nothing.
struct SampleError {
    std::string text;
    std::string description() const { return text; }
};

enum class SampleErrorType { serverError, busy };

}  // namespace

template <>
struct EnumText<SampleErrorType> {
    // Wire texts of SampleErrorType. Matching is exact: the decoding test shows that
    // "ServerError", which differs only in case, fails.
    static constexpr std::array<std::string_view, 2> texts{"serverError", "busy"};
};

namespace {

struct SampleWireError {
    using PublicError = SampleError;

    SampleErrorType type = SampleErrorType::serverError;
    std::optional<std::string> message;

    // A busy error transforms to nothing, so a failure that carries it gives a general error with
    // no public error. A serverError with message "down" becomes "Server error. Reason: down.";
    // with no message it is just "Server error.".
    std::optional<SampleError> transformed() const {
        if (type == SampleErrorType::busy) return std::nullopt;
        return SampleError{"Server error." + (message ? " Reason: " + *message + "." : std::string())};
    }
};

struct SampleResponse {
    std::string token;
};

}  // namespace

template <>
struct coding::Fields<SampleWireError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& e) {
        // "type" must be present and be one of the EnumText texts, while "message" may be absent.
        // On encoding, an empty message is left out, as the encoding test's {"type":"busy"} shows.
        io.required("type", e.type);
        io.optional("message", e.message);
    }
};

template <>
struct coding::Fields<SampleResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& r) {
        io.required("token", r.token);
    }
};

namespace {

// These asserts stop the build if the wire error stops meeting RequestError or if the plain
// response starts to meet it.
static_assert(RequestError<SampleWireError>);
static_assert(!RequestError<SampleResponse>);

using Envelope = AnyRequestResult<SampleResponse, SampleWireError>;

// Each case pairs an envelope with an operation and the outcome that handled() must give. The
// operation matters only when a successful envelope has no response: then the reason names the
// operation in plain words, so getReconciliation becomes "Get reconciliation".
TEST(RequestResult, TurnsEachEnvelopeIntoTheCallersResult) {
    enum class Outcome { response, transport, generalWithError, generalWithout };
    const struct {
        const char* envelope;
        OperationType operation;
        Outcome outcome;
        const char* text;
    } cases[] = {
        {R"({"status":"success","response":{"token":"T"}})", OperationType::verify, Outcome::response, "T"},
        // With a response, success ignores the error.
        {R"({"status":"success","response":{"token":"T"},"error":{"type":"serverError"}})", OperationType::verify,
         Outcome::response, "T"},
        {R"({"status":"success"})", OperationType::getReconciliation, Outcome::transport,
         "Failed to receive a response. Reason: Get reconciliation result status is success but the response is missing."},
        {R"({"status":"success","response":null,"error":{"type":"busy"}})", OperationType::connectToTerminal,
         Outcome::transport,
         "Failed to receive a response. Reason: Connect to terminal result status is success but the response is missing."},
        {R"({"status":"success"})", OperationType::ping, Outcome::transport,
         "Failed to receive a response. Reason: Ping result status is success but the response is missing."},
        // Failure ignores the response.
        {R"({"status":"failure","response":{"token":"T"}})", OperationType::verify, Outcome::generalWithout, ""},
        {R"({"status":"failure","error":{"type":"serverError","message":"down"}})", OperationType::userInfo,
         Outcome::generalWithError, "Server error. Reason: down."},
        {R"({"status":"failure","error":{"type":"busy"}})", OperationType::userInfo, Outcome::generalWithout, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        // Every envelope in this table must decode; the decoding failures are tested separately
        // below.
        auto envelope = coding::decoded<Envelope>(c.envelope);
        ASSERT_TRUE(envelope) << envelope.error().reason;
        const auto result = envelope->handled(c.operation);
        switch (c.outcome) {
            case Outcome::response:
                ASSERT_TRUE(result);
                EXPECT_EQ(result->token, c.text);
                break;
            // A success without a response, or with a null one, is a receive failure on the
            // transport side, not a general error, even when an error is present.
            case Outcome::transport:
                ASSERT_FALSE(result);
                ASSERT_EQ(result.error().kind(), GeneralRequestError<SampleError>::Kind::transport);
                EXPECT_EQ(result.error().transportError()->kind(), MessageTransportError::Kind::failedToBeReceived);
                EXPECT_EQ(result.error().transportError()->description(), c.text);
                break;
            case Outcome::generalWithError:
                ASSERT_FALSE(result);
                ASSERT_EQ(result.error().kind(), GeneralRequestError<SampleError>::Kind::general);
                ASSERT_NE(result.error().generalError(), nullptr);
                EXPECT_EQ(result.error().generalError()->description(), c.text);
                break;
            // A failure whose error is absent or transforms to nothing is still a general error,
            // but it points to neither a public nor a transport error.
            case Outcome::generalWithout:
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().kind(), GeneralRequestError<SampleError>::Kind::general);
                EXPECT_EQ(result.error().generalError(), nullptr);
                EXPECT_EQ(result.error().transportError(), nullptr);
                break;
        }
    }
}

// In order: no status, a response but no status, a status differing in case, a null status, a
// token that is a number, an unknown error type, and an error that is a string rather than an
// object.
TEST(RequestResult, DecodingFailsOnAMissingOrUnknownStatusOrABadField) {
    const char* failing[] = {
        R"({})",
        R"({"response":{"token":"T"}})",
        R"({"status":"Success","response":{"token":"T"}})",
        R"({"status":null})",
        R"({"status":"success","response":{"token":5}})",
        R"({"status":"failure","error":{"type":"ServerError"}})",
        R"({"status":"failure","error":"serverError"})",
    };
    for (const char* json : failing) {
        EXPECT_FALSE(coding::decoded<Envelope>(json)) << json;
    }
}

// The encoded text holds the status first, then only the response or error that is present; absent
// members produce no null fields.
TEST(RequestResult, EncodesStatusThenWhatIsPresent) {
    const Envelope success{RequestStatus::success, SampleResponse{"T"}, std::nullopt};
    EXPECT_EQ(coding::encoded(success).value(), R"({"status":"success","response":{"token":"T"}})");
    const Envelope failure{RequestStatus::failure, std::nullopt, SampleWireError{SampleErrorType::busy, std::nullopt}};
    EXPECT_EQ(coding::encoded(failure).value(), R"({"status":"failure","error":{"type":"busy"}})");
}

TEST(RequestResult, AnRvalueEnvelopeHandsOverItsResponse) {
    Envelope envelope{RequestStatus::success, SampleResponse{std::string(100, 't')}, std::nullopt};
    // Calls the rvalue overload of handled(), which must still deliver the whole 100-character
    // token.
    auto result = std::move(envelope).handled(OperationType::verify);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->token.size(), 100u);
}

}  // namespace
}  // namespace zelcora
