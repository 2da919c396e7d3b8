/*
 * Lists the keys of the two query payloads for the shared JSON coder. One visit serves both
 * reading and writing, so each key's name and whether it is required are set here once.
 */
#pragma once

#include <zelcora/TerminalPayloads.hpp>

#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<QueryPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
        io.required("enableReceiptUi", self.enableReceiptUi_);
        io.required("finishTimeOut", self.finishTimeOut_);
    }
};

template <>
struct Fields<TransactionListPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("pageSize", self.pageSize_);
        io.required("page", self.page_);
        // The shown listPayload always passes both dates, as milliseconds since 1970.
        io.optional("startDate", self.startDate_);
        io.optional("endDate", self.endDate_);
    }
};

}  // namespace zelcora::coding
