#pragma once

// The property dictionaries of analytics events: the merge, the context
// wrapper every event's properties pass through last, and the blocks that
// describe a device, a list of devices, a user, a terminal, a job's payload
// and reply, a query's payload and reply, and their receipts.

#include "Logging/LoggedObjects.hpp"
#include "Logging/Property.hpp"

#include <zelcora/JobPayloads.hpp>
#include <zelcora/JobResponses.hpp>
#include <zelcora/TerminalPayloads.hpp>
#include <zelcora/TerminalResponses.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora {

// A text of the application's or the device's as an event keeps it: cut to
// maxPropertyTextLength when made, so that a long one is never copied whole
// on its way to the logger, which would cut it there all the same.
Property eventText(std::string_view text);

// Copies every entry of `other` into `receiver`; a key in both takes the value
// of `other`, whole (a nested dictionary is replaced, not merged).
void add(Properties& receiver, const Properties& other);

// {"Context": {"Timestamp", "File", "Function", "Line"}, "Properties": properties},
// stamped with the current time.
Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line);
Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line,
                      std::chrono::system_clock::time_point now);

// {"Device": {"IP Address", "Port", "Name", "Connected"}}; not connected when
// there is no connection object.
Properties deviceDict(const DeviceSnapshot& device, const LoggedConnection* net);

// {"Device List": [deviceDict of each device, none connected]}, in list order.
Properties deviceListDict(const std::vector<DeviceSnapshot>& devices);

// {"User": {"Info", "Token", "Logged In"}}; "Info" is null without a profile.
Properties userDict(const UserSnapshot& user);

// {"Terminal": {"Token", "Connected"}}.
Properties terminalDict(const TerminalSnapshot& terminal);

// {"Job": {"ID", then "Customer Reference Number" and "Amount" (a number) for
// a payment that moves money, "Original Job ID" for one that points to an
// earlier job, and "Event" when one is given}}. The admin PIN never appears.
Properties jobPayloadDict(const JobPayload& payload, std::optional<std::string_view> event);

// One entry per receipt of the reply, "Receipt 1", "Receipt 2", ..., each with
// its eight texts; nothing when there are no receipts. The card number keeps
// only its last four digits.
Properties transactionReceiptDict(const TransactionResponse& response);

// {"Reconciliation UUID", "Status", "Total", "TID", "STAN"}.
Properties reconciliationReceiptDict(const ReconciliationReceipt& receipt);

// {"Job": the receipts of a transaction reply, the receipt of a reconciliation
// reply, or nothing for any other reply}.
template <class Response>
Properties jobResponseDict(const Response& response) {
    Properties block;
    if constexpr (std::derived_from<Response, TransactionResponse>) {
        block = transactionReceiptDict(response);
    } else if constexpr (std::same_as<Response, ReconciliationResponse>) {
        if (response.reconcileReceipt()) block = reconciliationReceiptDict(*response.reconcileReceipt());
    }
    return Properties{{"Job", std::move(block)}};
}

// {"Query": {"Job ID"}}.
Properties queryPayloadDict(const QueryPayload& payload);

// {"Query": {"Start Date", "End Date"}}: "yyyy-MM-dd HH:mm:ss" in the local
// time zone, to the whole second; an absent date is the start of 1970.
Properties listQueryPayloadDict(const TransactionListPayload& payload);

// {"Query": ...} by the reply's kind: the "Transaction UUIDs" or
// "Reconciliation UUIDs" of a list page (an empty text without the list), the
// receipts of a single transaction, the receipt of a single reconciliation,
// or nothing for any other reply.
Properties transactionListDict(const TransactionListResponse& response);
Properties reconciliationListDict(const ReconciliationListResponse& response);

template <class Response>
Properties queryResponseDict(const Response& response) {
    Properties block;
    if constexpr (std::same_as<Response, TransactionListResponse>) {
        block = transactionListDict(response);
    } else if constexpr (std::same_as<Response, ReconciliationListResponse>) {
        block = reconciliationListDict(response);
    } else if constexpr (std::same_as<Response, TransactionQueryResponse>) {
        block = transactionReceiptDict(response);
    } else if constexpr (std::same_as<Response, ReconciliationQueryResponse>) {
        if (response.receipt()) block = reconciliationReceiptDict(*response.receipt());
    }
    return Properties{{"Query", std::move(block)}};
}

}  // namespace zelcora
