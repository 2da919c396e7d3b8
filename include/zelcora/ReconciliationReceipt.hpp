/*
 * Holds a reconciliation receipt as nested read-only records. The outer receipt owns an optional
 * ReconciliationDetails, with one ReconciliationLabelField per kind of transaction plus an overall
 * line, and an optional list of ReconciliationSchemes, each naming a scheme and giving pos and
 * host ReconciliationSchemesDetails built from the same label fields. Every level is set once by
 * its constructor and then only read through const accessors that return references into the
 * object. Almost every part is optional, so a reader checks each level before going down to the
 * next.
 */
#pragma once

#include <zelcora/BilingualFields.hpp>
#include <zelcora/CodingAccess.hpp>
#include <zelcora/LocalizationField.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelcora {

// The receipt of a reconciliation of the terminal's totals, as the terminal
// device returns it after a reconciliation job or for a single-reconciliation
// query. Amounts, dates and the QR content stay the device's own texts.
//
// Mind the key "total": a whole line under the totals (`ReconciliationDetails`,
// `ReconciliationSchemesDetails`), a text inside a line. The receipt's overall
// amount is details()->total()->total().
class ReconciliationReceipt {
public:
    // One line of the totals: a caption, an amount and a count.
    class ReconciliationLabelField {
    public:
        // With every member absent.
        ReconciliationLabelField() = default;
        ReconciliationLabelField(std::optional<LocalizationField> label, std::optional<std::string> total,
                                 std::optional<std::int64_t> count)
            : label_(std::move(label)), total_(std::move(total)), count_(count) {}

        const std::optional<LocalizationField>& label() const { return label_; }
        // The amount stays the device's text, so nothing here parses or rounds it; count is the
        // only figure a line carries as an integer.
        const std::optional<std::string>& total() const { return total_; }
        const std::optional<std::int64_t>& count() const { return count_; }

    private:
        // Gives the field mapping reach to the private members; these nested records need no
        // coding::Access friend because their default constructor is already public.
        friend struct coding::Fields<ReconciliationLabelField>;

        std::optional<LocalizationField> label_;
        std::optional<std::string> total_;
        std::optional<std::int64_t> count_;
    };

    // Debit, credit and overall totals of one card scheme, as counted by the
    // terminal (pos) or by the host.
    class ReconciliationSchemesDetails {
    public:
        // With every member absent.
        ReconciliationSchemesDetails() = default;
        ReconciliationSchemesDetails(std::optional<ReconciliationLabelField> debit,
                                     std::optional<ReconciliationLabelField> credit,
                                     std::optional<ReconciliationLabelField> total)
            : debit_(std::move(debit)), credit_(std::move(credit)), total_(std::move(total)) {}

        const std::optional<ReconciliationLabelField>& debit() const { return debit_; }
        const std::optional<ReconciliationLabelField>& credit() const { return credit_; }
        // This side's overall line for the one scheme; it is a separate record from the receipt's
        // details()->total().
        const std::optional<ReconciliationLabelField>& total() const { return total_; }

    private:
        friend struct coding::Fields<ReconciliationSchemesDetails>;

        std::optional<ReconciliationLabelField> debit_;
        std::optional<ReconciliationLabelField> credit_;
        std::optional<ReconciliationLabelField> total_;
    };

    // The totals of one card scheme.
    class ReconciliationSchemes {
    public:
        // With every member absent.
        ReconciliationSchemes() = default;
        ReconciliationSchemes(std::optional<LabelField<std::string>> name, std::optional<ReconciliationSchemesDetails> pos,
                              std::optional<ReconciliationSchemesDetails> host)
            : name_(std::move(name)), pos_(std::move(pos)), host_(std::move(host)) {}

        // The scheme name is a LabelField<std::string>, not a LocalizationField like the line
        // captions, so it is read through that type's own accessors.
        const std::optional<LabelField<std::string>>& name() const { return name_; }
        // pos and host are separate optionals, so a receipt can carry the terminal's count of a
        // scheme without the host's, or the other way round.
        const std::optional<ReconciliationSchemesDetails>& pos() const { return pos_; }
        const std::optional<ReconciliationSchemesDetails>& host() const { return host_; }

    private:
        friend struct coding::Fields<ReconciliationSchemes>;

        std::optional<LabelField<std::string>> name_;
        std::optional<ReconciliationSchemesDetails> pos_;
        std::optional<ReconciliationSchemesDetails> host_;
    };

    // The totals by kind of transaction, and overall.
    class ReconciliationDetails {
    public:
        // With every member absent.
        ReconciliationDetails() = default;
        // The parameters follow the member order, and members initialize in declaration order, so
        // a new line belongs at the same place in both lists.
        ReconciliationDetails(std::optional<ReconciliationLabelField> purchase, std::optional<ReconciliationLabelField> refund,
                              std::optional<ReconciliationLabelField> purchase_reversal,
                              std::optional<ReconciliationLabelField> refund_reversal,
                              std::optional<ReconciliationLabelField> total)
            : purchase_(std::move(purchase)),
              refund_(std::move(refund)),
              purchase_reversal_(std::move(purchase_reversal)),
              refund_reversal_(std::move(refund_reversal)),
              total_(std::move(total)) {}

        const std::optional<ReconciliationLabelField>& purchase() const { return purchase_; }
        const std::optional<ReconciliationLabelField>& refund() const { return refund_; }
        // Reading a count goes through several optionals: details()->purchase_reversal()->count()
        // holds a value only when details(), purchase_reversal() and count() all do, and each must
        // be checked before it is dereferenced.
        const std::optional<ReconciliationLabelField>& purchase_reversal() const { return purchase_reversal_; }
        const std::optional<ReconciliationLabelField>& refund_reversal() const { return refund_reversal_; }
        const std::optional<ReconciliationLabelField>& total() const { return total_; }

    private:
        friend struct coding::Fields<ReconciliationDetails>;

        std::optional<ReconciliationLabelField> purchase_;
        std::optional<ReconciliationLabelField> refund_;
        std::optional<ReconciliationLabelField> purchase_reversal_;
        std::optional<ReconciliationLabelField> refund_reversal_;
        std::optional<ReconciliationLabelField> total_;
    };

    // Six parameters are plain values rather than optionals (id, qr_code, merchant and the last
    // three strings), so every receipt holds them, though a string may be empty; all the others
    // may be absent.
    ReconciliationReceipt(std::string id, std::optional<std::string> date, std::optional<std::string> time,
                          std::optional<LabelField<bool>> is_balanced, std::optional<ReconciliationDetails> details,
                          std::optional<std::vector<ReconciliationSchemes>> schemes,
                          std::optional<LocalizationField> currency, std::string qr_code, Merchant merchant,
                          std::string card_acceptor_terminal_id, std::string system_trace_audit_number,
                          std::string pos_software_version_number)
        : id_(std::move(id)),
          date_(std::move(date)),
          time_(std::move(time)),
          is_balanced_(std::move(is_balanced)),
          details_(std::move(details)),
          schemes_(std::move(schemes)),
          currency_(std::move(currency)),
          qr_code_(std::move(qr_code)),
          merchant_(std::move(merchant)),
          card_acceptor_terminal_id_(std::move(card_acceptor_terminal_id)),
          system_trace_audit_number_(std::move(system_trace_audit_number)),
          pos_software_version_number_(std::move(pos_software_version_number)) {}

    const std::string& id() const { return id_; }
    const std::optional<std::string>& date() const { return date_; }
    const std::optional<std::string>& time() const { return time_; }
    const std::optional<LabelField<bool>>& is_balanced() const { return is_balanced_; }
    const std::optional<ReconciliationDetails>& details() const { return details_; }
    // An absent list and an empty list differ: absent means the reply had no schemes key or a null
    // one, empty means it held a list with no entries.
    const std::optional<std::vector<ReconciliationSchemes>>& schemes() const { return schemes_; }
    const std::optional<LocalizationField>& currency() const { return currency_; }
    // The QR content kept as text; nothing here renders or checks it.
    const std::string& qr_code() const { return qr_code_; }
    const Merchant& merchant() const { return merchant_; }
    const std::string& card_acceptor_terminal_id() const { return card_acceptor_terminal_id_; }
    const std::string& system_trace_audit_number() const { return system_trace_audit_number_; }
    const std::string& pos_software_version_number() const { return pos_software_version_number_; }

private:
    // Only the receipt itself and these two friends can default-construct it, giving empty
    // required strings and a default Merchant; application code goes through the full constructor.
    friend struct coding::Fields<ReconciliationReceipt>;
    friend struct coding::Access;
    ReconciliationReceipt() = default;

    std::string id_;
    std::optional<std::string> date_;
    std::optional<std::string> time_;
    std::optional<LabelField<bool>> is_balanced_;
    std::optional<ReconciliationDetails> details_;
    std::optional<std::vector<ReconciliationSchemes>> schemes_;
    std::optional<LocalizationField> currency_;
    std::string qr_code_;
    // Held by value, not optional, so every receipt carries a merchant.
    Merchant merchant_;
    std::string card_acceptor_terminal_id_;
    std::string system_trace_audit_number_;
    std::string pos_software_version_number_;
};

}  // namespace zelcora
