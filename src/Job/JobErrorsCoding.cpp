/*
 * Reads and writes a JobCancellationError as a JSON object keyed by its case name. Decode and
 * encode share the two key constants, so what encode writes decodes back to the same case.
 */
#include "Job/JobErrorsCoding.hpp"

namespace zelcora::coding {

namespace {

constexpr std::string_view serverErrorKey = "serverError";
constexpr std::string_view serviceDisconnectedKey = "serviceDisconnected";

// Adapts a std::string_view to bj's string_view over the same characters, for lookups and object
// keys.
bj::string_view key(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace

bool Codec<JobCancellationError>::decode(const bj::value& v, JobCancellationError& out, DecodeContext& ctx,
                                         const Path& path) {
    if (!v.is_object()) return ctx.wrongKind(path, "an object"), false;
    const bj::object& o = v.get_object();
    const bj::value* serverError = o.if_contains(key(serverErrorKey));
    const bj::value* serviceDisconnected = o.if_contains(key(serviceDisconnectedKey));
    // True when both keys are present or both are absent. `{}` and an object holding both keys are
    // rejected.
    if ((serverError == nullptr) == (serviceDisconnected == nullptr)) {
        ctx.mismatch(path, "Invalid number of keys found, expected one.");
        return false;
    }
    if (serviceDisconnected != nullptr) {
        // Its content is ignored.
        const Path valuePath(path, serviceDisconnectedKey);
        if (!serviceDisconnected->is_object()) return ctx.wrongKind(valuePath, "an object"), false;
        out = JobCancellationError::serviceDisconnected();
        return true;
    }
    const Path valuePath(path, serverErrorKey);
    if (!serverError->is_object()) return ctx.wrongKind(valuePath, "an object"), false;
    std::optional<std::string> reason;
    ObjectReader(serverError->get_object(), ctx, valuePath).optional("reason", reason);
    // ObjectReader reports a bad `reason`, such as a number, into ctx instead of returning a
    // result. So ctx is checked before `out` is set.
    if (ctx.failed()) return false;
    out = JobCancellationError::serverError(std::move(reason));
    return true;
}

bj::value Codec<JobCancellationError>::encode(const JobCancellationError& v, EncodeContext& ctx) {
    bj::object values;
    if (v.kind() == JobCancellationError::Kind::serviceDisconnected) {
        return bj::object{{key(serviceDisconnectedKey), std::move(values)}};
    }
    // An absent reason writes no key, and decode turns that back into none. An empty reason is
    // written and comes back as a reason.
    if (v.reason()) values.emplace("reason", encodeValue(*v.reason(), ctx));
    return bj::object{{key(serverErrorKey), std::move(values)}};
}

}  // namespace zelcora::coding
