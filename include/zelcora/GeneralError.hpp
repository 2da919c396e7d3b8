#pragma once

#include <zelcora/DescriptiveError.hpp>
#include <zelcora/MessageTransportError.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelcora {

namespace detail {
// What a failure without an error of the device's own reads as.
std::string_view unknownFailureText();
}  // namespace detail

// The two levels of every channel's public error: the transport failed (or a
// guard refused the request before sending it), or the device answered with
// a failure, which carries the channel's domain error when the device sent
// one that has a public form.
//
// Each channel's error derives from it and names its two cases:
//
//   class GeneralJobError : public GeneralError<TransactionError> {
//   public:
//       using GeneralError::GeneralError;
//       enum class Kind { transport, job };
//       static GeneralJobError transport(MessageTransportError e) { return GeneralJobError(std::move(e)); }
//       static GeneralJobError job(std::optional<TransactionError> e) { return GeneralJobError(std::move(e)); }
//       Kind kind() const noexcept { return isTransport() ? Kind::transport : Kind::job; }
//       const TransactionError* jobError() const noexcept { return domainError(); }
//   };
template <DescriptiveError Domain>
class GeneralError {
public:
    using DomainError = Domain;

    explicit GeneralError(MessageTransportError error) : state_(std::in_place_index<0>, std::move(error)) {}
    explicit GeneralError(std::optional<Domain> error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool isTransport() const noexcept { return state_.index() == 0; }
    // The transport error; null unless the transport failed.
    const MessageTransportError* transportError() const noexcept { return std::get_if<0>(&state_); }
    // The device's error; null for a transport failure and for a failure the
    // device gave without an error that has a public form.
    const Domain* domainError() const noexcept {
        const std::optional<Domain>* error = std::get_if<1>(&state_);
        return error != nullptr && error->has_value() ? &**error : nullptr;
    }

    // The transport error's text, or the device's error's text, or "Unknown"
    // when the device failed without one: the text the analytics record as
    // the failure reason, so the application and the analytics read the same.
    std::string description() const {
        if (const MessageTransportError* transport = transportError()) return transport->description();
        if (const Domain* domain = domainError()) return std::string(domain->description());
        return std::string(detail::unknownFailureText());
    }

private:
    std::variant<MessageTransportError, std::optional<Domain>> state_;
};

}  // namespace zelcora
