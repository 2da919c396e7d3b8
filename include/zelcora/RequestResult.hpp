#pragma once

// The reply envelope that every channel shares, {status, response?, error?},
// and the rule that turns it into the caller's result.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/DescriptiveError.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/OperationType.hpp>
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

// The device's error object in a failed reply, as much as the rule needs of
// it: the channel's public error it stands for, absent when the channel has
// none for it.
template <class E>
concept RequestError = DescriptiveError<typename E::PublicError> && requires(const E& error) {
    { error.transformed() } -> std::same_as<std::optional<typename E::PublicError>>;
};

// The reason of a success reply that carries no response:
// "Get reconciliation result status is success but the response is missing."
std::string missingResponseReason(OperationType operation);

// The reply envelope of one channel, over its response record and its wire
// error. The channels name their own forms of it (AnyAuthResult,
// AnyJobResult, AnyQueryResult) as aliases.
template <class ResponseRecord, RequestError WireError>
class AnyRequestResult {
public:
    using Response = ResponseRecord;
    using Error = WireError;
    using PublicError = typename Error::PublicError;
    using Handled = Result<Response, GeneralRequestError<PublicError>>;

    AnyRequestResult(RequestStatus status, std::optional<Response> response, std::optional<Error> error)
        : status_(status), response_(std::move(response)), error_(std::move(error)) {}

    RequestStatus status() const { return status_; }
    const std::optional<Response>& response() const { return response_; }
    const std::optional<Error>& error() const { return error_; }

    // Success with a response gives the response, whatever the error says;
    // success without one is a transport failure naming the operation; a
    // failure gives the error's public form, absent when there is none.
    Handled handled(OperationType operation) const& { return handle(*this, operation); }
    Handled handled(OperationType operation) && { return handle(std::move(*this), operation); }

    // The same rule for the requests whose success carries no record (the
    // logout and the disconnections from a terminal): any success is true.
    Result<bool, GeneralRequestError<PublicError>> handledForLogout() const {
        if (status_ == RequestStatus::success) return true;
        return Failure{deviceFailure()};
    }

private:
    friend struct coding::Fields<AnyRequestResult>;
    friend struct coding::Access;
    // An empty envelope, for the decoder to fill: "failure" with nothing
    // would be an answer the device never gave.
    AnyRequestResult() = default;

    template <class Self>
    static Handled handle(Self&& self, OperationType operation) {
        if (self.status_ == RequestStatus::success) {
            if (self.response_) return std::forward<Self>(self).response_.value();
            return Failure{GeneralRequestError<PublicError>::transport(
                MessageTransportError::failedToBeReceived(missingResponseReason(operation)))};
        }
        return Failure{self.deviceFailure()};
    }

    GeneralRequestError<PublicError> deviceFailure() const {
        std::optional<PublicError> publicError;
        if (error_) publicError = error_->transformed();
        return GeneralRequestError<PublicError>::general(std::move(publicError));
    }

    RequestStatus status_ = RequestStatus::failure;
    std::optional<Response> response_;
    std::optional<Error> error_;
};

}  // namespace zelcora
