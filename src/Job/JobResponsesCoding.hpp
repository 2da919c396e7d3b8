/*
 * Field tables for the replies to each job kind. Every reply but the cancellation one requires
 * `status`, and any receipts it holds are optional. The receipt coding headers are included so the
 * receipt members can be coded through their own tables.
 */
#pragma once

#include <zelcora/JobOutcomes.hpp>
#include <zelcora/JobResponses.hpp>

#include "Job/Receipts/ReconciliationReceiptCoding.hpp"
#include "Job/Receipts/TransactionReceiptCoding.hpp"
#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<PurchaseResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("status", self.status_);
        // Only the purchase reply has isNewTransaction.
        io.optional("isNewTransaction", self.isNewTransaction_);
        io.optional("transactionReceipts", self.transactionReceipts_);
    }
};

template <>
struct Fields<RefundResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("status", self.status_);
        io.optional("transactionReceipts", self.transactionReceipts_);
    }
};

template <>
struct Fields<ReversalResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("status", self.status_);
        io.optional("transactionReceipts", self.transactionReceipts_);
    }
};

template <>
struct Fields<ReconciliationResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("status", self.status_);
        // A reconciliation reply holds one reconcileReceipt, not a transactionReceipts member.
        io.optional("reconcileReceipt", self.reconcileReceipt_);
    }
};

// A cancellation reply has no status, only the jobID.
template <>
struct Fields<JobCancellationResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("jobID", self.jobID_);
    }
};

}  // namespace zelcora::coding
