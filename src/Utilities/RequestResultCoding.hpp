#pragma once

// The JSON field list of the reply envelope that every channel shares.

#include "Utilities/JsonCoding.hpp"

#include <zelcora/RequestResult.hpp>

namespace zelcora {

template <class Response, class Error>
struct coding::Fields<AnyRequestResult<Response, Error>> {
    template <class Io, class Self>
    static void visit(Io& io, Self& r) {
        io.required("status", r.status_);
        io.optional("response", r.response_);
        io.optional("error", r.error_);
    }
};

}  // namespace zelcora
