// Arbitrary bytes into the reply decoders: taken as a whole frame (frame,
// then the reply envelope in its payload, then the records) and taken as a
// bare reply envelope, for every kind of reply. Nothing may crash, leak or
// hang; and whatever decodes must encode to JSON that decodes to the same.
// The same bytes go through the console's reader, which shows no more than
// its head, and shows a whole JSON text as JSON.

#include "Job/JobResponsesCoding.hpp"
#include "RecordReplies.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "Utilities/Redaction.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace zelcora;

template <class Response>
void decodeAs(const boost::json::value& parsed) {
    using Envelope = RecordReply<Response>;
    auto reply = coding::decodeJson<Envelope>(parsed);
    if (!reply) return;
    auto text = coding::encoded(*reply);
    if (!text) return;  // not finite or the like: refusing is fine
    auto again = coding::decoded<Envelope>(*text);
    if (!again || coding::encoded(*again).value() != *text) std::abort();
}

void decodeEveryReply(std::string_view payload) {
    boost::json::monotonic_resource arena;
    auto parsed = coding::parseJson(payload, &arena);
    if (!parsed) return;
    decodeAs<PurchaseResponse>(*parsed);
    decodeAs<RefundResponse>(*parsed);
    decodeAs<ReversalResponse>(*parsed);
    decodeAs<ReconciliationResponse>(*parsed);
    decodeAs<JobCancellationResponse>(*parsed);
    decodeAs<TransactionQueryResponse>(*parsed);
    decodeAs<ReconciliationQueryResponse>(*parsed);
    decodeAs<TransactionListResponse>(*parsed);
    decodeAs<ReconciliationListResponse>(*parsed);
}

void showOnConsole(std::string_view bytes) {
    constexpr std::size_t head = 256;
    const std::string shown = redactSecrets(bytes, head);
    // The head, "…" and the size, as " (N bytes, not valid JSON)".
    if (shown.size() > head + 64) std::abort();
    // Only a cut text ends in ")", which no JSON text does.
    if (shown.ends_with(')')) return;
    boost::system::error_code ec;
    boost::json::parse(shown, ec);
    if (ec) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto frame = coding::decoded<NetworkMessage<std::string>>(bytes); frame && frame->payload) {
        decodeEveryReply(*frame->payload);
    }
    decodeEveryReply(bytes);
    showOnConsole(bytes);
    return 0;
}
