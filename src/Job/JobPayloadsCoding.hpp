/*
 * Field tables for the request payload of each job kind. Every key listed as required must be
 * present when reading. In every payload here, enableUiDismiss is the only optional key. The key
 * strings are the JSON names, so renaming one changes what is written and what is accepted.
 */
#pragma once

#include <zelcora/JobPayloads.hpp>

#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<PurchasePayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
        io.required("customerReferenceNumber", self.customerReferenceNumber_);
        io.required("amount", self.amount_);
        io.required("enableReceiptUi", self.enableReceiptUi_);
        io.optional("enableUiDismiss", self.enableUiDismiss_);
        io.required("enableReversal", self.enableReversal_);
        io.required("finishTimeOut", self.finishTimeOut_);
    }
};

template <>
struct Fields<RefundPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
        // A refund names the job it refunds through originalJobID, as a reversal does below.
        io.required("originalJobID", self.originalJobID_);
        io.required("customerReferenceNumber", self.customerReferenceNumber_);
        io.required("amount", self.amount_);
        // Only the refund carries enableEditableRefundAmountUi.
        io.required("enableEditableRefundAmountUi", self.enableEditableRefundAmountUi_);
        io.required("enableReceiptUi", self.enableReceiptUi_);
        io.optional("enableUiDismiss", self.enableUiDismiss_);
        io.required("enableReversal", self.enableReversal_);
        io.required("finishTimeOut", self.finishTimeOut_);
        // adminPin is required on refund and reconciliation only. Purchase and reversal have no
        // such key.
        io.required("adminPin", self.adminPin_);
    }
};

template <>
struct Fields<ReversalPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
        io.required("originalJobID", self.originalJobID_);
        io.required("enableReceiptUi", self.enableReceiptUi_);
        io.optional("enableUiDismiss", self.enableUiDismiss_);
        io.required("finishTimeOut", self.finishTimeOut_);
    }
};

// A reconciliation names no amount or original job: only its own jobID, UI flags, timeout and
// admin PIN.
template <>
struct Fields<ReconciliationPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
        io.required("enableReceiptUi", self.enableReceiptUi_);
        io.optional("enableUiDismiss", self.enableUiDismiss_);
        io.required("finishTimeOut", self.finishTimeOut_);
        io.required("adminPin", self.adminPin_);
    }
};

// A cancellation payload is just the jobID of the job being cancelled.
template <>
struct Fields<JobCancellationPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
    }
};

}  // namespace zelcora::coding
