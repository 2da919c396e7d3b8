/*
 * Tells the JSON coder that an InternalTransactionQueryError always has a type key and may have a
 * message.
 */
#pragma once

#include <zelcora/TerminalErrors.hpp>

#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<InternalTransactionQueryError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& e) {
        io.required("type", e.type);
        io.optional("message", e.message);
    }
};

}  // namespace zelcora::coding
