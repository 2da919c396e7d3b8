#pragma once

#include <zelcora/JobErrors.hpp>

#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<InternalTransactionError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& e) {
        io.required("type", e.type);
        io.optional("message", e.message);
    }
};

template <>
struct Fields<InternalJobCancellationError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& e) {
        io.required("type", e.type);
        io.optional("message", e.message);
    }
};

// An object with exactly one key, the case's name, whose value is an object of
// the case's values. Keys other than the two case names are ignored.
template <>
struct Codec<JobCancellationError> {
    static bool decode(const bj::value& v, JobCancellationError& out, DecodeContext& ctx, const Path& path);
    static bj::value encode(const JobCancellationError& v, EncodeContext& ctx);
};

}  // namespace zelcora::coding
