#pragma once

#include <zelcora/InternalAccess.hpp>
#include <zelcora/ZelcoraJob.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelcora {

class ZelcoraNetwork;
class NetworkSubscription;

// The payment terminal that the signed-in user is connected to. Made by the
// authentication object after a terminal connection, a JWT login that
// brought a terminal token, or a session restored from kept tokens; each of
// these makes a new object.
class ZelcoraTerminal : public std::enable_shared_from_this<ZelcoraTerminal> {
public:
    // `net` may be null; the terminal then never hears that it was disconnected.
    static std::shared_ptr<ZelcoraTerminal> create(std::string token, std::string userToken,
                                                   const std::shared_ptr<ZelcoraNetwork>& net);
    ~ZelcoraTerminal();

    ZelcoraTerminal(const ZelcoraTerminal&) = delete;
    ZelcoraTerminal& operator=(const ZelcoraTerminal&) = delete;

    // The terminal token, sent with every request of this terminal.
    const std::string& token() const { return token_; }
    // The user token, sent beside the terminal token.
    const std::string& userToken() const { return userToken_; }
    // True from creation; false once the terminal is known to be disconnected.
    bool isConnected() const { return isConnected_; }

    // ---- payment jobs ------------------------------------------------------
    // Each builds a job in the status created and sends nothing; the job holds
    // this terminal and its connection weakly. `dismissible` and
    // `terminalTimeout` reach the device as the payload's enableUiDismiss and
    // finishTimeOut; `timeout` is the seconds the job waits for each reply.
    // An absent admin PIN is sent as the empty text.

    std::shared_ptr<ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>> purchase(
        std::string jobID, std::string customerReferenceNumber, double amount, bool enableReceiptUi,
        bool enableReversal, bool dismissible, std::int64_t terminalTimeout, double timeout);
    std::shared_ptr<ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>> refund(
        std::string jobID, std::string originalJobID, double amount, std::string customerReferenceNumber,
        std::optional<std::string> adminPin, bool enableEditableRefundAmountUi, bool enableReceiptUi,
        bool enableReversal, bool dismissible, std::int64_t terminalTimeout, double timeout);
    std::shared_ptr<ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>> reverse(
        std::string jobID, std::string originalJobID, bool enableReceiptUi, bool dismissible,
        std::int64_t terminalTimeout, double timeout);
    std::shared_ptr<ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>> reconcile(
        std::string jobID, std::optional<std::string> adminPin, bool enableReceiptUi, bool dismissible,
        std::int64_t terminalTimeout, double timeout);

private:
    friend struct internal::Access<ZelcoraTerminal>;

    ZelcoraTerminal(std::string token, std::string userToken);

    std::string token_;
    std::string userToken_;
    bool isConnected_ = true;
    // The connection of the device the terminal was connected on; its jobs
    // take it from here.
    std::weak_ptr<ZelcoraNetwork> net_;
    std::unique_ptr<NetworkSubscription> subscription_;
};

}  // namespace zelcora
