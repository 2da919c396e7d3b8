/*
 * Names every kind of message exchanged with the device and gives each its wire text through the
 * EnumText specialization below; the enum and the text array must keep the same order and count.
 */
#pragma once

#include <zelcora/EnumText.hpp>

#include <array>
#include <string_view>

namespace zelcora {

// What a message asks for or answers; on the wire, the case name.
enum class OperationType {
    ping,
    pong,
    pause,
    resume,
    authenticate,
    connectToTerminal,
    disconnectFromTerminal,
    verify,
    userInfo,
    terminalList,
    forget,
    logout,
    purchase,
    refund,
    reverse,
    reconcile,
    transactionList,
    reconciliationList,
    getTransaction,
    getReconciliation,
    cancel,
};

template <>
struct EnumText<OperationType> {
    // Each entry spells its case's name, so purchase, refund, reverse and reconcile match
    // JobType's texts; the size 21 equals the enum's case count.
    static constexpr std::array<std::string_view, 21> texts{
        "ping",     "pong",           "pause",           "resume",   "authenticate", "connectToTerminal",
        "disconnectFromTerminal",     "verify",          "userInfo", "terminalList", "forget",
        "logout",   "purchase",       "refund",          "reverse",  "reconcile",    "transactionList",
        "reconciliationList",         "getTransaction",  "getReconciliation",        "cancel",
    };
};

}  // namespace zelcora
