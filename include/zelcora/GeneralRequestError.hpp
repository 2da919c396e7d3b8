#pragma once

#include <zelcora/DescriptiveError.hpp>
#include <zelcora/MessageTransportError.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace zelcora {

// The error of a request on one channel: either the transport failed, or the
// device answered with a failure, which carries the channel's public error
// when the device sent one that has a public form.
template <DescriptiveError E>
class GeneralRequestError {
public:
    enum class Kind { transport, general };

    static GeneralRequestError transport(MessageTransportError error) {
        return GeneralRequestError(std::in_place_index<0>, std::move(error));
    }
    static GeneralRequestError general(std::optional<E> error) {
        return GeneralRequestError(std::in_place_index<1>, std::move(error));
    }

    Kind kind() const noexcept { return state_.index() == 0 ? Kind::transport : Kind::general; }
    // The transport error; null unless kind() is transport.
    const MessageTransportError* transportError() const noexcept { return std::get_if<0>(&state_); }
    // The device's error; null unless kind() is general and the device sent
    // one with a public form.
    const E* generalError() const noexcept {
        const std::optional<E>* error = std::get_if<1>(&state_);
        return error != nullptr && error->has_value() ? &**error : nullptr;
    }

private:
    template <std::size_t I, class V>
    GeneralRequestError(std::in_place_index_t<I> index, V&& value) : state_(index, std::forward<V>(value)) {}

    std::variant<MessageTransportError, std::optional<E>> state_;
};

}  // namespace zelcora
