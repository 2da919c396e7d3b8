/*
 * Lists the JSON keys of a reconciliation receipt and of its nested parts for the shared coding
 * templates. Each visit hands every key, with the member it pairs, to whatever Io it is given,
 * marked required or optional. Self is a template parameter too, so one list serves a const object
 * as well as a mutable one. Only the receipt itself has required keys: its id, QR code, merchant,
 * terminal id, trace number and software version.
 */
#pragma once

#include <zelcora/ReconciliationReceipt.hpp>

#include "Job/BilingualFieldsCoding.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/LocalizationFieldCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<ReconciliationReceipt::ReconciliationLabelField> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // A label field has no required key, so an Io may find any of the three missing.
        io.optional("label", self.label_);
        io.optional("total", self.total_);
        io.optional("count", self.count_);
    }
};

template <>
struct Fields<ReconciliationReceipt::ReconciliationSchemesDetails> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("debit", self.debit_);
        io.optional("credit", self.credit_);
        io.optional("total", self.total_);
    }
};

template <>
struct Fields<ReconciliationReceipt::ReconciliationSchemes> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("name", self.name_);
        io.optional("pos", self.pos_);
        io.optional("host", self.host_);
    }
};

template <>
struct Fields<ReconciliationReceipt::ReconciliationDetails> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // Each of these members is paired with its key and left to the Io and the member's own
        // type to code.
        io.optional("purchase", self.purchase_);
        io.optional("refund", self.refund_);
        io.optional("purchase_reversal", self.purchase_reversal_);
        io.optional("refund_reversal", self.refund_reversal_);
        io.optional("total", self.total_);
    }
};

template <>
struct Fields<ReconciliationReceipt> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // Keys are matched exactly as written, so renaming one changes the JSON the Io meets for
        // that member.
        io.required("id", self.id_);
        io.optional("date", self.date_);
        io.optional("time", self.time_);
        io.optional("is_balanced", self.is_balanced_);
        io.optional("details", self.details_);
        io.optional("schemes", self.schemes_);
        io.optional("currency", self.currency_);
        io.required("qr_code", self.qr_code_);
        io.required("merchant", self.merchant_);
        io.required("card_acceptor_terminal_id", self.card_acceptor_terminal_id_);
        io.required("system_trace_audit_number", self.system_trace_audit_number_);
        io.required("pos_software_version_number", self.pos_software_version_number_);
    }
};

}  // namespace zelcora::coding
