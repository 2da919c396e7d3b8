#pragma once

// The reply envelope that every channel shares, {status, response?, error?},
// and the one rule that turns it into the caller's result.

#include "Networking/NetworkMessage.hpp"
#include "Utilities/JsonCoding.hpp"

#include <zelcora/DescriptiveError.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

enum class RequestStatus { success, failure };

template <>
struct EnumText<RequestStatus> {
    static constexpr std::array<std::string_view, 2> texts{"success", "failure"};
};

// The device's error object in a failed reply: its code, its optional reason
// text, and the channel's public error it stands for, absent when the channel
// has none for it.
template <class E>
concept RequestError = DescriptiveError<typename E::PublicError> && requires(const E& error) {
    error.type;
    { error.message } -> std::convertible_to<std::optional<std::string>>;
    { error.transformed() } -> std::same_as<std::optional<typename E::PublicError>>;
};

// The reason of a success reply that carries no response:
// "Get reconciliation result status is success but the response is missing."
std::string missingResponseReason(OperationType operation);

// The reply envelope of one channel, over its response record and its wire
// error. The channels name their own forms of it (AnyAuthResult,
// AnyQueryResult, AnyJobResult) as aliases.
template <class Response, RequestError Error>
struct AnyRequestResult {
    using PublicError = typename Error::PublicError;
    using Handled = Result<Response, GeneralRequestError<PublicError>>;

    RequestStatus status = RequestStatus::failure;
    std::optional<Response> response;
    std::optional<Error> error;

    // Success with a response gives the response, whatever the error says;
    // success without one is a transport failure naming the operation; a
    // failure gives the error's public form, absent when there is none.
    Handled handled(OperationType operation) const& { return handle(*this, operation); }
    Handled handled(OperationType operation) && { return handle(std::move(*this), operation); }

private:
    template <class Self>
    static Handled handle(Self&& self, OperationType operation) {
        if (self.status == RequestStatus::success) {
            if (self.response) return std::forward<Self>(self).response.value();
            return Failure{GeneralRequestError<PublicError>::transport(
                MessageTransportError::failedToBeReceived(missingResponseReason(operation)))};
        }
        std::optional<PublicError> publicError;
        if (self.error) publicError = self.error->transformed();
        return Failure{GeneralRequestError<PublicError>::general(std::move(publicError))};
    }
};

template <class Response, class Error>
struct coding::Fields<AnyRequestResult<Response, Error>> {
    template <class Io, class Self>
    static void visit(Io& io, Self& r) {
        io.required("status", r.status);
        io.optional("response", r.response);
        io.optional("error", r.error);
    }
};

}  // namespace zelcora
