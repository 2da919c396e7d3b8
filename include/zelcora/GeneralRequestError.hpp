#pragma once

#include <zelcora/GeneralError.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace zelcora {

// The error the shared reply rule gives, over a channel's public error:
// either the transport failed, or the device answered with a failure.
template <DescriptiveError E>
class GeneralRequestError : public GeneralError<E> {
public:
    using GeneralError<E>::GeneralError;
    enum class Kind { transport, general };

    static GeneralRequestError transport(MessageTransportError error) { return GeneralRequestError(std::move(error)); }
    static GeneralRequestError general(std::optional<E> error) { return GeneralRequestError(std::move(error)); }

    Kind kind() const noexcept { return this->isTransport() ? Kind::transport : Kind::general; }
    const E* generalError() const noexcept { return this->domainError(); }
};

// A channel's own two-level error from the shared one: the transport error
// unchanged; the device's error when it is of the channel's domain type, and
// none when it is absent or of another kind. Each channel names its form of
// this (asAuthError, asCancelError).
template <class Target, class E>
Target asChannelError(const GeneralRequestError<E>& error) {
    using Domain = typename Target::DomainError;
    if (const MessageTransportError* transport = error.transportError()) return Target(*transport);
    if constexpr (std::is_same_v<E, Domain>) {
        if (const E* domain = error.generalError()) return Target(std::optional<Domain>(*domain));
    }
    return Target(std::optional<Domain>());
}

}  // namespace zelcora
