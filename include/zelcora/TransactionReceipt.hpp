/*
 * Holds the receipt of one card transaction as 43 optional members, filled all at once by the
 * positional constructor or left absent by the public default constructor, and read back through
 * one const accessor per member. TransactionQueryResponse keeps a vector of these, and the
 * device's other replies after a purchase, refund or reversal carry the same type. Nothing here
 * links one member to another: a receipt may hold any mix of present and absent fields, so every
 * reader has to handle each one being missing on its own.
 */
#pragma once

#include <zelcora/BilingualFields.hpp>
#include <zelcora/CodingAccess.hpp>
#include <zelcora/LocalizationField.hpp>

#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// The receipt of one card transaction, as the terminal device returns it after
// a purchase, refund or reversal, or for a single-transaction query.
//
// Every field may be missing. Texts (dates, amounts, card data) are kept
// exactly as the device wrote them; nothing is parsed. The key
// "cardholader_verfication_result" is spelt as the device spells it.
class TransactionReceipt {
public:
    // With every member absent.
    TransactionReceipt() = default;
    // Arguments are positional and each is moved into the member of the same name. Most neighbours
    // share the type std::optional<std::string>, so two of them passed in swapped order still
    // compile and only show up as wrong text on the receipt. There are no default arguments: all
    // 43 must be given, with std::nullopt for each field the caller does not have.
    TransactionReceipt(
        std::optional<std::string> receipt_id,
        std::optional<std::string> transaction_uuid,
        std::optional<Merchant> merchant,
        std::optional<std::string> start_date,
        std::optional<std::string> start_time,
        std::optional<std::string> card_scheme_sponsor,
        std::optional<std::string> tid,
        std::optional<std::string> system_trace_audit_number,
        std::optional<std::string> pos_software_version_number,
        std::optional<std::string> retrieval_reference_number,
        std::optional<NameField<std::string>> card_scheme,
        std::optional<NameField<std::string>> transaction_type,
        std::optional<std::string> pan,
        std::optional<std::string> card_expiration,
        std::optional<LabelField<std::string>> amount_authorized,
        std::optional<LabelField<std::string>> amount_other,
        std::optional<LocalizationField> currency,
        std::optional<LocalizationField> status_message,
        std::optional<bool> is_approved,
        std::optional<bool> is_refunded,
        std::optional<bool> is_reversed,
        std::optional<LabelField<std::string>> approval_code,
        std::optional<LocalizationField> verification_method,
        std::optional<std::string> end_date,
        std::optional<std::string> end_time,
        std::optional<LocalizationField> receipt_line_one,
        std::optional<LocalizationField> receipt_line_two,
        std::optional<LocalizationField> thanks_message,
        std::optional<LocalizationField> save_receipt_message,
        std::optional<std::string> entry_mode,
        std::optional<std::string> action_code,
        std::optional<std::string> application_identifier,
        std::optional<std::string> terminal_verification_result,
        std::optional<std::string> transaction_state_information,
        std::optional<std::string> cardholader_verfication_result,
        std::optional<std::string> cryptogram_information_data,
        std::optional<std::string> application_cryptogram,
        std::optional<std::string> kernel_id,
        std::optional<std::string> payment_account_reference,
        std::optional<std::string> pan_suffix,
        std::optional<std::string> created_at,
        std::optional<std::string> updated_at,
        std::optional<std::string> qr_code)
        : receipt_id_(std::move(receipt_id)),
          transaction_uuid_(std::move(transaction_uuid)),
          merchant_(std::move(merchant)),
          start_date_(std::move(start_date)),
          start_time_(std::move(start_time)),
          card_scheme_sponsor_(std::move(card_scheme_sponsor)),
          tid_(std::move(tid)),
          system_trace_audit_number_(std::move(system_trace_audit_number)),
          pos_software_version_number_(std::move(pos_software_version_number)),
          retrieval_reference_number_(std::move(retrieval_reference_number)),
          card_scheme_(std::move(card_scheme)),
          transaction_type_(std::move(transaction_type)),
          pan_(std::move(pan)),
          card_expiration_(std::move(card_expiration)),
          amount_authorized_(std::move(amount_authorized)),
          amount_other_(std::move(amount_other)),
          currency_(std::move(currency)),
          status_message_(std::move(status_message)),
          is_approved_(std::move(is_approved)),
          is_refunded_(std::move(is_refunded)),
          is_reversed_(std::move(is_reversed)),
          approval_code_(std::move(approval_code)),
          verification_method_(std::move(verification_method)),
          end_date_(std::move(end_date)),
          end_time_(std::move(end_time)),
          receipt_line_one_(std::move(receipt_line_one)),
          receipt_line_two_(std::move(receipt_line_two)),
          thanks_message_(std::move(thanks_message)),
          save_receipt_message_(std::move(save_receipt_message)),
          entry_mode_(std::move(entry_mode)),
          action_code_(std::move(action_code)),
          application_identifier_(std::move(application_identifier)),
          terminal_verification_result_(std::move(terminal_verification_result)),
          transaction_state_information_(std::move(transaction_state_information)),
          cardholader_verfication_result_(std::move(cardholader_verfication_result)),
          cryptogram_information_data_(std::move(cryptogram_information_data)),
          application_cryptogram_(std::move(application_cryptogram)),
          kernel_id_(std::move(kernel_id)),
          payment_account_reference_(std::move(payment_account_reference)),
          pan_suffix_(std::move(pan_suffix)),
          created_at_(std::move(created_at)),
          updated_at_(std::move(updated_at)),
          qr_code_(std::move(qr_code)) {}

    // Each accessor returns a reference to the stored optional; test it or use value_or before
    // reading, since operator* on an absent field is undefined behaviour and value() throws
    // std::bad_optional_access.
    const std::optional<std::string>& receipt_id() const { return receipt_id_; }
    const std::optional<std::string>& transaction_uuid() const { return transaction_uuid_; }
    // The merchant is one optional member, present or absent as a whole.
    const std::optional<Merchant>& merchant() const { return merchant_; }
    // Start date and start time are two separate texts, each in the device's own format; nothing
    // joins them into one moment.
    const std::optional<std::string>& start_date() const { return start_date_; }
    const std::optional<std::string>& start_time() const { return start_time_; }
    const std::optional<std::string>& card_scheme_sponsor() const { return card_scheme_sponsor_; }
    const std::optional<std::string>& tid() const { return tid_; }
    const std::optional<std::string>& system_trace_audit_number() const { return system_trace_audit_number_; }
    const std::optional<std::string>& pos_software_version_number() const { return pos_software_version_number_; }
    const std::optional<std::string>& retrieval_reference_number() const { return retrieval_reference_number_; }
    // The card scheme and the transaction type come wrapped in NameField rather than as plain
    // text, unlike Transaction in the list pages, whose type is an enum decoded from a
    // two-character code.
    const std::optional<NameField<std::string>>& card_scheme() const { return card_scheme_; }
    const std::optional<NameField<std::string>>& transaction_type() const { return transaction_type_; }
    const std::optional<std::string>& pan() const { return pan_; }
    const std::optional<std::string>& card_expiration() const { return card_expiration_; }
    // Both amounts are text inside LabelField, so any sum or comparison must parse them first;
    // amount_other stands apart from amount_authorized and may be absent while the other is
    // present.
    const std::optional<LabelField<std::string>>& amount_authorized() const { return amount_authorized_; }
    const std::optional<LabelField<std::string>>& amount_other() const { return amount_other_; }
    const std::optional<LocalizationField>& currency() const { return currency_; }
    const std::optional<LocalizationField>& status_message() const { return status_message_; }
    // These flags have three states: an absent value is distinct from false, so code that needs a
    // plain yes or no must decide what absence means instead of folding it into false by habit.
    const std::optional<bool>& is_approved() const { return is_approved_; }
    const std::optional<bool>& is_refunded() const { return is_refunded_; }
    const std::optional<bool>& is_reversed() const { return is_reversed_; }
    const std::optional<LabelField<std::string>>& approval_code() const { return approval_code_; }
    const std::optional<LocalizationField>& verification_method() const { return verification_method_; }
    // End date and end time sit apart from the start pair; a receipt may carry either pair without
    // the other.
    const std::optional<std::string>& end_date() const { return end_date_; }
    const std::optional<std::string>& end_time() const { return end_time_; }
    // The receipt lines and messages are LocalizationField values, the same type that carries the
    // currency in the list entries.
    const std::optional<LocalizationField>& receipt_line_one() const { return receipt_line_one_; }
    const std::optional<LocalizationField>& receipt_line_two() const { return receipt_line_two_; }
    const std::optional<LocalizationField>& thanks_message() const { return thanks_message_; }
    const std::optional<LocalizationField>& save_receipt_message() const { return save_receipt_message_; }
    // From entry_mode down to qr_code every member is a plain optional text with no wrapper type.
    const std::optional<std::string>& entry_mode() const { return entry_mode_; }
    const std::optional<std::string>& action_code() const { return action_code_; }
    const std::optional<std::string>& application_identifier() const { return application_identifier_; }
    const std::optional<std::string>& terminal_verification_result() const { return terminal_verification_result_; }
    const std::optional<std::string>& transaction_state_information() const { return transaction_state_information_; }
    // The accessor carries the same spelling as the key, so callers must write its name that way.
    const std::optional<std::string>& cardholader_verfication_result() const { return cardholader_verfication_result_; }
    const std::optional<std::string>& cryptogram_information_data() const { return cryptogram_information_data_; }
    const std::optional<std::string>& application_cryptogram() const { return application_cryptogram_; }
    const std::optional<std::string>& kernel_id() const { return kernel_id_; }
    const std::optional<std::string>& payment_account_reference() const { return payment_account_reference_; }
    const std::optional<std::string>& pan_suffix() const { return pan_suffix_; }
    // created_at and updated_at are further texts kept beside the start and end pairs; nothing
    // here compares or orders them.
    const std::optional<std::string>& created_at() const { return created_at_; }
    const std::optional<std::string>& updated_at() const { return updated_at_; }
    const std::optional<std::string>& qr_code() const { return qr_code_; }

private:
    // The default constructor is public, so unlike the list types no coding::Access friend is
    // declared; coding::Fields reaches the private members directly.
    friend struct coding::Fields<TransactionReceipt>;

    // Declaration order fixes the order in which C++ initialises these members, and the
    // constructor's parameters and initialiser list follow the same order; a new member belongs at
    // the same position in all three.
    std::optional<std::string> receipt_id_;
    std::optional<std::string> transaction_uuid_;
    std::optional<Merchant> merchant_;
    std::optional<std::string> start_date_;
    std::optional<std::string> start_time_;
    std::optional<std::string> card_scheme_sponsor_;
    std::optional<std::string> tid_;
    std::optional<std::string> system_trace_audit_number_;
    std::optional<std::string> pos_software_version_number_;
    std::optional<std::string> retrieval_reference_number_;
    std::optional<NameField<std::string>> card_scheme_;
    std::optional<NameField<std::string>> transaction_type_;
    std::optional<std::string> pan_;
    std::optional<std::string> card_expiration_;
    std::optional<LabelField<std::string>> amount_authorized_;
    std::optional<LabelField<std::string>> amount_other_;
    std::optional<LocalizationField> currency_;
    std::optional<LocalizationField> status_message_;
    // An absent flag here stays absent through the accessor; the default constructor leaves it so
    // rather than setting false.
    std::optional<bool> is_approved_;
    std::optional<bool> is_refunded_;
    std::optional<bool> is_reversed_;
    std::optional<LabelField<std::string>> approval_code_;
    std::optional<LocalizationField> verification_method_;
    std::optional<std::string> end_date_;
    std::optional<std::string> end_time_;
    std::optional<LocalizationField> receipt_line_one_;
    std::optional<LocalizationField> receipt_line_two_;
    std::optional<LocalizationField> thanks_message_;
    std::optional<LocalizationField> save_receipt_message_;
    std::optional<std::string> entry_mode_;
    std::optional<std::string> action_code_;
    std::optional<std::string> application_identifier_;
    std::optional<std::string> terminal_verification_result_;
    std::optional<std::string> transaction_state_information_;
    std::optional<std::string> cardholader_verfication_result_;
    std::optional<std::string> cryptogram_information_data_;
    std::optional<std::string> application_cryptogram_;
    std::optional<std::string> kernel_id_;
    std::optional<std::string> payment_account_reference_;
    std::optional<std::string> pan_suffix_;
    std::optional<std::string> created_at_;
    std::optional<std::string> updated_at_;
    // qr_code is the last member and the last constructor parameter; a member added after it goes
    // last in the parameter list and the initialiser list too.
    std::optional<std::string> qr_code_;
};

}  // namespace zelcora
