/*
 * Lists the keys of the four query responses for the shared JSON coder. Every key here is
 * optional, so none of the four is refused for a missing key. Receipts and lists are coded by the
 * included headers.
 */
#pragma once

#include <zelcora/TerminalResponses.hpp>

#include "Job/Receipts/ReconciliationReceiptCoding.hpp"
#include "Job/Receipts/TransactionReceiptCoding.hpp"
#include "Job/TransactionListsCoding.hpp"
#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<TransactionQueryResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("transactionReceipts", self.transactionReceipts_);
        io.optional("message", self.message_);
    }
};

template <>
struct Fields<ReconciliationQueryResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // The reconciliation reply has a receipt and no message key, unlike the other three.
        io.optional("receipt", self.receipt_);
    }
};

template <>
struct Fields<TransactionListResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("transactionList", self.transactionList_);
        io.optional("message", self.message_);
    }
};

template <>
struct Fields<ReconciliationListResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("reconciliationList", self.reconciliationList_);
        io.optional("message", self.message_);
    }
};

}  // namespace zelcora::coding
