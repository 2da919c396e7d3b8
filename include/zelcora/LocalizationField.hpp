#pragma once

#include <zelcora/CodingAccess.hpp>

#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// One text in Arabic and in English, as the terminal device sends it for
// showing. Either wording may be missing.
class LocalizationField {
public:
    // With every member absent.
    LocalizationField() = default;
    LocalizationField(std::optional<std::string> arabic, std::optional<std::string> english)
        : arabic_(std::move(arabic)), english_(std::move(english)) {}

    const std::optional<std::string>& arabic() const { return arabic_; }
    const std::optional<std::string>& english() const { return english_; }

private:
    friend struct coding::Fields<LocalizationField>;

    std::optional<std::string> arabic_;
    std::optional<std::string> english_;
};

}  // namespace zelcora
