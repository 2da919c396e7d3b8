#pragma once

// The payload of the requests that carry only the two user-interface
// parameters: logout, user info, terminal list and the disconnections from
// a terminal.

#include "Utilities/JsonCoding.hpp"

#include <cstdint>

namespace zelcora {

struct GeneralPayload {
    bool enableUiDismiss = false;
    std::int64_t finishTimeOut = 0;
};

template <>
struct coding::Fields<GeneralPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& p) {
        io.required("enableUiDismiss", p.enableUiDismiss);
        io.required("finishTimeOut", p.finishTimeOut);
    }
};

}  // namespace zelcora
