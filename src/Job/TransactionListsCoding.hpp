/*
 * Lists the JSON keys of the transaction and reconciliation summaries and of the lists that hold
 * them, for the shared coding templates. Each visit hands every key with its member to the Io it
 * is given. Self is a template parameter, so the one list serves a const object as well as a
 * mutable one.
 */
#pragma once

#include <zelcora/TransactionLists.hpp>

#include "Job/BilingualFieldsCoding.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/LocalizationFieldCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<Transaction> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // Every key of a transaction is required except the customer reference number.
        io.required("uuid", self.uuid_);
        io.required("scheme", self.scheme_);
        io.required("pan", self.pan_);
        io.required("amount_authorized", self.amount_authorized_);
        io.required("currency", self.currency_);
        io.required("transaction_type", self.transaction_type_);
        io.required("is_approved", self.is_approved_);
        io.required("is_reversed", self.is_reversed_);
        io.required("start_date", self.start_date_);
        io.required("start_time", self.start_time_);
        io.optional("customer_reference_number", self.customer_reference_number_);
    }
};

template <>
struct Fields<TransactionList> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // The count and the transactions array are separate keys, and nothing here checks that
        // they agree.
        io.required("count", self.count_);
        io.required("transactions", self.transactions_);
    }
};

template <>
struct Fields<Reconciliation> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.required("id", self.id_);
        io.required("date", self.date_);
        io.required("time", self.time_);
        io.required("is_balanced", self.is_balanced_);
        io.required("total", self.total_);
        io.required("currency", self.currency_);
    }
};

template <>
struct Fields<ReconciliationList> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // In this list the count-like key is named total, not count as in the transaction list.
        io.required("total", self.total_);
        io.required("reconciliations", self.reconciliations_);
    }
};

}  // namespace zelcora::coding
