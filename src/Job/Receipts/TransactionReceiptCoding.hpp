/*
 * Lists the JSON keys of a transaction receipt for the shared coding templates. Its visit hands
 * each key with the member it fills to the Io it is given. Self is a template parameter, so the
 * one list serves a const object as well as a mutable one. Every key is marked optional, so no
 * field here is one an Io must find.
 */
#pragma once

#include <zelcora/TransactionReceipt.hpp>

#include "Job/BilingualFieldsCoding.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/LocalizationFieldCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<TransactionReceipt> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // The calls run in this order, so an Io that walks keys in turn meets them as listed;
        // adding a field takes one more call with its exact key.
        io.optional("receipt_id", self.receipt_id_);
        io.optional("transaction_uuid", self.transaction_uuid_);
        io.optional("merchant", self.merchant_);
        io.optional("start_date", self.start_date_);
        io.optional("start_time", self.start_time_);
        io.optional("card_scheme_sponsor", self.card_scheme_sponsor_);
        io.optional("tid", self.tid_);
        io.optional("system_trace_audit_number", self.system_trace_audit_number_);
        io.optional("pos_software_version_number", self.pos_software_version_number_);
        io.optional("retrieval_reference_number", self.retrieval_reference_number_);
        io.optional("card_scheme", self.card_scheme_);
        io.optional("transaction_type", self.transaction_type_);
        io.optional("pan", self.pan_);
        io.optional("card_expiration", self.card_expiration_);
        io.optional("amount_authorized", self.amount_authorized_);
        io.optional("amount_other", self.amount_other_);
        io.optional("currency", self.currency_);
        io.optional("status_message", self.status_message_);
        // The approved, refunded and reversed flags are separate optional keys, and nothing here
        // ties one to another, so a receipt may carry any mix of them.
        io.optional("is_approved", self.is_approved_);
        io.optional("is_refunded", self.is_refunded_);
        io.optional("is_reversed", self.is_reversed_);
        io.optional("approval_code", self.approval_code_);
        io.optional("verification_method", self.verification_method_);
        io.optional("end_date", self.end_date_);
        io.optional("end_time", self.end_time_);
        io.optional("receipt_line_one", self.receipt_line_one_);
        io.optional("receipt_line_two", self.receipt_line_two_);
        io.optional("thanks_message", self.thanks_message_);
        io.optional("save_receipt_message", self.save_receipt_message_);
        io.optional("entry_mode", self.entry_mode_);
        io.optional("action_code", self.action_code_);
        io.optional("application_identifier", self.application_identifier_);
        io.optional("terminal_verification_result", self.terminal_verification_result_);
        io.optional("transaction_state_information", self.transaction_state_information_);
        io.optional("cardholader_verfication_result", self.cardholader_verfication_result_);
        io.optional("cryptogram_information_data", self.cryptogram_information_data_);
        io.optional("application_cryptogram", self.application_cryptogram_);
        io.optional("kernel_id", self.kernel_id_);
        io.optional("payment_account_reference", self.payment_account_reference_);
        io.optional("pan_suffix", self.pan_suffix_);
        io.optional("created_at", self.created_at_);
        io.optional("updated_at", self.updated_at_);
        // The QR code is optional here, while the reconciliation receipt marks its own qr_code key
        // required.
        io.optional("qr_code", self.qr_code_);
    }
};

}  // namespace zelcora::coding
