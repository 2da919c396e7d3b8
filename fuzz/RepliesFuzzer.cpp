// Arbitrary bytes into every reply the device can send, read as the SDK reads
// them:
//   - as a frame: the connection's checks in their order (the frame and its
//     header, the metadata, the route, the reply's own checks), then the
//     payload that a waiting request receives, read as below; the frame
//     read in one pass exactly as the strict decoding through a tree reads it;
//   - as a reply payload: every channel's reply envelope over each of its
//     reply records (accounts, payment jobs, cancellation, queries), the
//     reply rule on what decodes (handled, and handledForLogout where a
//     success needs no response) and the channel's public error with its text;
//   - as a wire error alone, and as a cancellation error in its own JSON form;
//   - through the console's reader, which shows no more than its head, and a
//     whole JSON text as JSON.
// Nothing may crash, leak or hang, and no console line may pass its bound.
// Whatever decodes must encode to JSON that decodes to the same, and the rule
// must answer as the envelope says.

#include "Authentication/AuthenticationResult.hpp"
#include "Job/JobErrorsCoding.hpp"
#include "Job/JobResponsesCoding.hpp"
#include "Networking/FrameChecks.hpp"
#include "Networking/FrameReading.hpp"
#include "Terminal/TerminalErrorsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "User/UserRecordsCoding.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/Redaction.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/DebugConsole.hpp>
#include <zelcora/JobResult.hpp>
#include <zelcora/TerminalResult.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace zelcora;

void require(bool holds) {
    if (!holds) std::abort();
}

// The value encodes to text that decodes to a value with the same text.
template <class T>
void requireRoundTrip(const T& value) {
    auto text = coding::encoded(value);
    if (!text) return;  // not finite or the like: refusing is fine
    auto again = coding::decoded<T>(*text);
    require(again && coding::encoded(*again).value() == *text);
}

// A public error says what its wire error said: the reason exactly as it came,
// after its sentence; a case without a reason shows none.
template <class PublicError>
void requireDescribes(const PublicError& error, const std::optional<std::string>& message) {
    const std::string text = error.description();
    require(!text.empty());
    if (error.reason()) {
        require(error.reason() == message);
        require(text.ends_with(" Reason: " + *error.reason() + "."));
    } else {
        require(text.find(" Reason: ") == std::string::npos);
    }
}

template <class WireError>
void readWireError(const boost::json::value& parsed) {
    auto error = coding::decodeJson<WireError>(parsed);
    if (!error) return;
    requireRoundTrip(*error);
    if (auto transformed = error->transformed()) requireDescribes(*transformed, error->message);
}

// A failure reply: the channel's error carries the public form of the wire
// error, none when there is no wire error or it has no public form.
template <class ChannelError, class Envelope, class RuleError>
void requireDeviceFailure(const Envelope& reply, const RuleError& error) {
    require(!error.isTransport());
    const ChannelError channel = asChannelError<ChannelError>(error);
    require(!channel.isTransport());
    const auto* domain = channel.domainError();
    const auto transformed = reply.error() ? reply.error()->transformed() : std::nullopt;
    require((domain != nullptr) == transformed.has_value());
    if (domain != nullptr) {
        require(*domain == *transformed);
        requireDescribes(*domain, reply.error()->message);
        require(channel.description() == domain->description());
    }
    require(!channel.description().empty());
}

// One channel's envelope over one reply record, and the reply rule on it.
template <class Envelope, class ChannelError>
void readEnvelope(const boost::json::value& parsed, OperationType operation) {
    auto reply = coding::decodeJson<Envelope>(parsed);
    if (!reply) return;
    requireRoundTrip(*reply);
    auto handled = reply->handled(operation);
    if (reply->status() == RequestStatus::failure) {
        require(!handled);
        requireDeviceFailure<ChannelError>(*reply, handled.error());
    } else if (reply->response()) {
        require(handled.has_value());
        require(coding::encoded(*handled).value() == coding::encoded(*reply->response()).value());
    } else {
        require(!handled);
        const ChannelError channel = asChannelError<ChannelError>(handled.error());
        const MessageTransportError* transport = channel.transportError();
        require(transport != nullptr && transport->kind() == MessageTransportError::Kind::failedToBeReceived);
        require(transport->description().ends_with(" result status is success but the response is missing."));
    }
    if constexpr (std::is_same_v<Envelope, AnyAuthResult<AuthenticationResponse>>) {
        // Logout and the disconnections from a terminal: any success is true.
        auto done = reply->handledForLogout();
        if (reply->status() == RequestStatus::success) {
            require(done && *done);
        } else {
            require(!done);
            requireDeviceFailure<ChannelError>(*reply, done.error());
        }
    }
}

using CancelResult = AnyRequestResult<JobCancellationResponse, InternalJobCancellationError>;
using QueryError = GeneralQueryError<TransactionQueryError>;

void readAsPayload(std::string_view payload) {
    coding::DecodingMemory memory(payload.size());
    auto parsed = coding::parseJson(payload, memory.values(), memory.temporary());
    if (!parsed) return;
    const boost::json::value& v = *parsed;
    using Op = OperationType;

    readEnvelope<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError>(v, Op::authenticate);
    readEnvelope<AnyAuthResult<UserInfoResponse>, GeneralAuthenticationError>(v, Op::userInfo);
    readEnvelope<AnyAuthResult<MerchantListResponse>, GeneralAuthenticationError>(v, Op::terminalList);

    readEnvelope<AnyJobResult<PurchaseResponse>, GeneralJobError>(v, Op::purchase);
    readEnvelope<AnyJobResult<RefundResponse>, GeneralJobError>(v, Op::refund);
    readEnvelope<AnyJobResult<ReversalResponse>, GeneralJobError>(v, Op::reverse);
    readEnvelope<AnyJobResult<ReconciliationResponse>, GeneralJobError>(v, Op::reconcile);
    readEnvelope<CancelResult, GeneralCancellationError>(v, Op::cancel);

    readEnvelope<AnyQueryResult<TransactionQueryResponse>, QueryError>(v, Op::getTransaction);
    readEnvelope<AnyQueryResult<ReconciliationQueryResponse>, QueryError>(v, Op::getReconciliation);
    readEnvelope<AnyQueryResult<TransactionListResponse>, QueryError>(v, Op::transactionList);
    readEnvelope<AnyQueryResult<ReconciliationListResponse>, QueryError>(v, Op::reconciliationList);

    readWireError<InternalAuthError>(v);
    readWireError<InternalTransactionError>(v);
    readWireError<InternalJobCancellationError>(v);
    readWireError<InternalTransactionQueryError>(v);
    if (auto error = coding::decodeJson<JobCancellationError>(v)) {
        require(coding::decoded<JobCancellationError>(coding::encoded(*error).value()).value() == *error);
        requireDescribes(*error, error->reason());
    }
}

// The frame as the connection reads it; the payload goes on as a waiting
// request would receive it.
void readAsFrame(std::string_view bytes) {
    // What the one pass takes, the tree reads the same.
    if (auto fast = decodeFrameInOnePass(bytes)) {
        auto tree = coding::decoded<NetworkMessage<std::string>>(bytes);
        require(tree && coding::encoded(*tree).value() == coding::encoded(*fast).value());
    }
    auto message = zelcora::readFrame(bytes);
    if (!message) return;
    const FramePlan plan = planFrame(*message);
    require(plan.result.has_value() == (plan.addressee != FramePlan::Addressee::nobody));
    if (!plan.result) return;
    if (!*plan.result) {
        require(!plan.result->error().description().empty());
        return;
    }
    readAsPayload((*plan.result)->payload);
}

void showOnConsole(std::string_view bytes) {
    constexpr std::size_t head = 256;
    const std::string shown = redactSecrets(bytes, head);
    // The head, "…" and the size, as " (N bytes, not valid JSON)".
    require(shown.size() <= head + 64);
    // Only a cut text ends in ")", which no JSON text does.
    if (shown.ends_with(')')) return;
    boost::system::error_code ec;
    boost::json::parse(shown, ec);
    require(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The lines are built as the SDK builds them, and checked instead of shown.
    setDebugSink([](std::string_view line) { require(line.size() <= maxDebugLineLength); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    readAsFrame(bytes);
    readAsPayload(bytes);
    showOnConsole(bytes);
    return 0;
}
