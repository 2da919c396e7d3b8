/*
 * Checks the description texts of the transport and disconnection errors and the two-level error a
 * request channel reports. MessageTransportError and DisconnectionReason are built through their
 * named factories and compared by kind and text. The disconnection text is also shown filling
 * constants::websocketDisconnectionReason, giving the reason a request in flight was cut off. A
 * sample channel, GeneralLedgerError, derives from GeneralError<LedgerError>, and the last tests
 * show it reading as a transport error, as its own domain error or as an unknown reason. They also
 * show how asChannelError turns a shared GeneralRequestError into it.
 */
#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/DescriptiveError.hpp>
#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/MessageTransportError.hpp>

#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelcora {
namespace {

static_assert(DescriptiveError<MessageTransportError>);
static_assert(DescriptiveError<DisconnectionReason>);

TEST(MessageTransportError, DescribesEachKindWithTheReasonUnchanged) {
    using E = MessageTransportError;
    const struct {
        E error;
        E::Kind kind;
        const char* description;
    } cases[] = {
        {E::failedToBeSent("Web socket is not connected."), E::Kind::failedToBeSent,
         "Failed to send the request. Reason: Web socket is not connected."},
        {E::failedToBeSent(""), E::Kind::failedToBeSent, "Failed to send the request. Reason: "},
        {E::failedToBeReceived("Terminal is paused"), E::Kind::failedToBeReceived,
         "Failed to receive a response. Reason: Terminal is paused"},
        {E::failedToBeParsed("Expected a string at \"payload\"."), E::Kind::failedToBeParsed,
         "Failed to parse the response. Reason: Expected a string at \"payload\"."},
        {E::timedOut(), E::Kind::timedOut, "Request timed out. Reason: Processing time exceeded set timeout."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
    }
    // The 27-character prefix "Request timed out. Reason: " plus the 37-character fixed reason
    // give 64.
    EXPECT_EQ(E::timedOut().description().size(), 64u);
    // reason() gives back the text the factory took, without the prefix.
    EXPECT_EQ(E::failedToBeParsed("why").reason(), "why");
}

TEST(DisconnectionReason, DescribesEachCase) {
    using R = DisconnectionReason;
    const struct {
        R reason;
        R::Kind kind;
        const char* description;
    } cases[] = {
        {R::error(std::string("Connection reset by peer")), R::Kind::error, "Error: Connection reset by peer."},
        // The full stop is added whatever the message ends with.
        {R::error(std::string("The operation couldn't be completed.")), R::Kind::error,
         "Error: The operation couldn't be completed.."},
        {R::error(std::nullopt), R::Kind::error, "Unknown error."},
        {R::peerClosed(), R::Kind::peerClosed, "Peer closed."},
        {R::peerDisconnected(), R::Kind::peerDisconnected, "Peer disconnected."},
        {R::manual(), R::Kind::manual, "Manual."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reason.kind(), c.kind);
        EXPECT_EQ(c.reason.description(), c.description);
    }
}

TEST(DisconnectionReason, TakesAnErrorCodesMessageAndSharesItBetweenCopies) {
    const std::error_code code = std::make_error_code(std::errc::connection_reset);
    const DisconnectionReason reason = DisconnectionReason::error(code);
    // The message comes from code.message(), so the expected text is built the same way rather
    // than written out.
    EXPECT_EQ(reason.description(), "Error: " + code.message() + ".");
    const DisconnectionReason copy = reason;
    ASSERT_NE(copy.errorMessage(), nullptr);
    // Copies point to one message object, so their errorMessage() pointers compare equal.
    EXPECT_EQ(copy.errorMessage().get(), reason.errorMessage().get());
    // A kind that carries no message holds a null pointer.
    EXPECT_EQ(DisconnectionReason::manual().errorMessage(), nullptr);
}

TEST(DisconnectionReason, FillsTheDisconnectionTextOfRequestsInFlight) {
    const MessageTransportError cutOff = MessageTransportError::failedToBeReceived(
        inserting(constants::websocketDisconnectionReason, DisconnectionReason::manual().description()));
    // inserting puts the reason's description into the constant; the expected text shows it
    // landing after "Case: ".
    EXPECT_EQ(cutOff.description(), "Failed to receive a response. Reason: Web socket has disconnected. Case: Manual.");
}

// ---- the two levels of a channel's public error -----------------------------

// A channel of its own, declared as every channel declares its error.
struct LedgerError {
    std::string text;
    // A description() returning the text is all this domain error provides to GeneralError here.
    std::string description() const { return text; }
};

// The base class holds either error and supplies isTransport, domainError, transportError and the
// description used below; this class adds only named factories and a Kind.
class GeneralLedgerError : public GeneralError<LedgerError> {
public:
    using GeneralError::GeneralError;
    enum class Kind { transport, ledger };
    static GeneralLedgerError transport(MessageTransportError e) { return GeneralLedgerError(std::move(e)); }
    static GeneralLedgerError ledger(std::optional<LedgerError> e) { return GeneralLedgerError(std::move(e)); }
    // Anything that is not a transport error counts as ledger, including a missing ledger error.
    Kind kind() const noexcept { return isTransport() ? Kind::transport : Kind::ledger; }
    const LedgerError* ledgerError() const noexcept { return domainError(); }
};

static_assert(DescriptiveError<GeneralLedgerError>);
static_assert(DescriptiveError<GeneralAuthenticationError>);

TEST(GeneralError, ReadsAsItsTransportErrorItsDomainErrorOrUnknown) {
    const auto transport = GeneralLedgerError::transport(MessageTransportError::timedOut());
    EXPECT_EQ(transport.kind(), GeneralLedgerError::Kind::transport);
    EXPECT_EQ(transport.description(), "Request timed out. Reason: Processing time exceeded set timeout.");
    EXPECT_EQ(transport.ledgerError(), nullptr);

    const auto ledger = GeneralLedgerError::ledger(LedgerError{"Ledger closed."});
    EXPECT_EQ(ledger.kind(), GeneralLedgerError::Kind::ledger);
    EXPECT_EQ(ledger.description(), "Ledger closed.");
    EXPECT_EQ(ledger.transportError(), nullptr);

    // What the analytics record as the failure reason when the device gave none.
    const auto none = GeneralLedgerError::ledger(std::nullopt);
    EXPECT_EQ(none.kind(), GeneralLedgerError::Kind::ledger);
    EXPECT_EQ(none.ledgerError(), nullptr);
    // With no domain error the description falls back to constants::unknownFailureReason; for the
    // authentication channel that text is "Unknown".
    EXPECT_EQ(none.description(), std::string(constants::unknownFailureReason));
    EXPECT_EQ(GeneralAuthenticationError::auth(std::nullopt).description(), "Unknown");
}

TEST(GeneralError, AChannelTakesTheSharedErrorAsItsOwn) {
    using Shared = GeneralRequestError<LedgerError>;
    const auto transport = asChannelError<GeneralLedgerError>(Shared::transport(MessageTransportError::timedOut()));
    ASSERT_EQ(transport.kind(), GeneralLedgerError::Kind::transport);
    EXPECT_EQ(transport.transportError()->kind(), MessageTransportError::Kind::timedOut);

    const auto carried = asChannelError<GeneralLedgerError>(Shared::general(LedgerError{"Ledger closed."}));
    ASSERT_NE(carried.ledgerError(), nullptr);
    EXPECT_EQ(carried.description(), "Ledger closed.");

    // An absent domain error stays absent after the conversion.
    EXPECT_EQ(asChannelError<GeneralLedgerError>(Shared::general(std::nullopt)).ledgerError(), nullptr);
    // Another channel's error has no form in this one.
    const auto foreign =
        asChannelError<GeneralLedgerError>(GeneralRequestError<AuthenticationError>::general(AuthenticationError::busy()));
    // It still arrives as the ledger kind, only with no ledger error inside.
    EXPECT_EQ(foreign.kind(), GeneralLedgerError::Kind::ledger);
    EXPECT_EQ(foreign.ledgerError(), nullptr);
}

}  // namespace
}  // namespace zelcora
