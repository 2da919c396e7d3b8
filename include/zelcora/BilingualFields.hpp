#pragma once

// The small bilingual records that the receipts and lists are made of.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/LocalizationField.hpp>

#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// A value with the bilingual caption it is shown under.
// Used as LabelField<bool> and LabelField<std::string>.
template <class T>
class LabelField {
public:
    // With every member absent.
    LabelField() = default;
    LabelField(std::optional<LocalizationField> label, std::optional<T> value)
        : label_(std::move(label)), value_(std::move(value)) {}

    const std::optional<LocalizationField>& label() const { return label_; }
    const std::optional<T>& value() const { return value_; }

private:
    friend struct coding::Fields<LabelField>;

    std::optional<LocalizationField> label_;
    std::optional<T> value_;
};

// An identifier or code with the bilingual name it stands for.
// Used as NameField<std::string>.
template <class T>
class NameField {
public:
    // With every member absent.
    NameField() = default;
    NameField(std::optional<LocalizationField> name, std::optional<T> id)
        : name_(std::move(name)), id_(std::move(id)) {}

    const std::optional<LocalizationField>& name() const { return name_; }
    const std::optional<T>& id() const { return id_; }

private:
    friend struct coding::Fields<NameField>;

    std::optional<LocalizationField> name_;
    std::optional<T> id_;
};

// The merchant block printed on both kinds of receipt.
class Merchant {
public:
    // With every member absent.
    Merchant() = default;
    Merchant(std::optional<std::string> id, std::optional<LocalizationField> name, std::optional<LocalizationField> address,
             std::optional<std::string> category_code)
        : id_(std::move(id)), name_(std::move(name)), address_(std::move(address)), category_code_(std::move(category_code)) {}

    const std::optional<std::string>& id() const { return id_; }
    const std::optional<LocalizationField>& name() const { return name_; }
    const std::optional<LocalizationField>& address() const { return address_; }
    const std::optional<std::string>& category_code() const { return category_code_; }

private:
    friend struct coding::Fields<Merchant>;

    std::optional<std::string> id_;
    std::optional<LocalizationField> name_;
    std::optional<LocalizationField> address_;
    std::optional<std::string> category_code_;
};

}  // namespace zelcora
