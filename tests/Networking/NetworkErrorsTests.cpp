#include <zelcora/DescriptiveError.hpp>
#include <zelcora/DisconnectionReason.hpp>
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
    EXPECT_EQ(E::timedOut().description().size(), 64u);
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
    EXPECT_EQ(reason.description(), "Error: " + code.message() + ".");
    const DisconnectionReason copy = reason;
    ASSERT_NE(copy.errorMessage(), nullptr);
    EXPECT_EQ(copy.errorMessage().get(), reason.errorMessage().get());
    EXPECT_EQ(DisconnectionReason::manual().errorMessage(), nullptr);
}

TEST(DisconnectionReason, FillsTheDisconnectionTextOfRequestsInFlight) {
    const MessageTransportError cutOff = MessageTransportError::failedToBeReceived(
        inserting(constants::websocketDisconnectionReason, DisconnectionReason::manual().description()));
    EXPECT_EQ(cutOff.description(), "Failed to receive a response. Reason: Web socket has disconnected. Case: Manual.");
}

}  // namespace
}  // namespace zelcora
