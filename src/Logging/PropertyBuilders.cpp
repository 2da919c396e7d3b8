/*
 * Turns the application's snapshots, job payloads and device replies into analytics property
 * dictionaries, each wrapped under one top-level key such as "Device", "Job" or "Query". Device
 * texts pass through eventText, which cuts them to maxPropertyTextLength. Absent optional fields
 * fall back to fixed texts through textOr. Receipts and list pages are read field by field from
 * the reply objects. loggerDict wraps finished properties with their source location and a
 * timestamp.
 */
#include "Logging/PropertyBuilders.hpp"

#include "Logging/Logger.hpp"
#include "Logging/UtcTime.hpp"
#include "Utilities/Redaction.hpp"
#include "Utilities/Utils.hpp"

#include <ctime>

namespace zelcora {

namespace {

// Analytics values are texts unless said otherwise, Booleans included.
std::string_view booleanText(bool value) { return value ? "true" : "false"; }

// The fixed text for a device that came from an address rather than from discovery.
constexpr std::string_view unnamedDevice = "Unknown";

// The two fallbacks of absent receipt fields.
constexpr std::string_view unknown = "Unknown";
// Absent routing fields (PRN, PAN, STAN) read "none" while absent descriptive ones read "Unknown";
// each receipt field keeps the split by which fallback it passes.
constexpr std::string_view none = "none";

Property textOr(const std::optional<std::string>& text, std::string_view fallback) {
    // The fallback also goes through eventText, so a caller's fallback is bounded like any device
    // text.
    return eventText(text ? std::string_view(*text) : fallback);
}

// The English text of an optional bilingual field.
std::optional<std::string> englishOf(const std::optional<LocalizationField>& field) {
    // An absent field and an absent English text both end as nullopt, so textOr falls back in
    // either case.
    return field ? field->english() : std::nullopt;
}

// The ids of a page's items in list order; an empty text when the device sent
// no page.
template <class Items, class Id>
Property idList(const Items* items, Id id) {
    // Keeps a missing page apart from an empty one: the first gives an empty text, the second an
    // empty list.
    if (items == nullptr) return std::string();
    PropertyList list;
    list.reserve(items->size());
    // Each id is bounded by eventText, and the list keeps the page's order.
    for (const auto& item : *items) list.emplace_back(eventText(id(item)));
    return list;
}

// A whole number of seconds since 1970 in the device's time zone.
std::string localDateText(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    // localtime_r writes into this local calendar rather than a shared static one, so concurrent
    // callers do not overwrite each other's result.
    localtime_r(&time, &calendar);
    char text[64];
    // The fixed format gives 19 characters for a four-digit year, well inside the 64 bytes; the
    // length strftime returns is used as is.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &calendar);
    return std::string(text, length);
}

}  // namespace

Property eventText(std::string_view text) {
    return boundedText(text, maxPropertyTextLength);
}

void add(Properties& receiver, const Properties& other) {
    // insert_or_assign lets `other` win per key: receiver {A:1} plus {A:2, B:3} gives {A:2, B:3}.
    for (const auto& [key, value] : other) receiver.insert_or_assign(key, value);
}

Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line,
                      std::chrono::system_clock::time_point now) {
    // Line is stored as an integer property and the others as texts. File and Function go in as
    // given, without eventText.
    Properties context{
        {"Timestamp", utcTimestamp(now)},
        {"File", file},
        {"Function", function},
        {"Line", line},
    };
    return Properties{
        {"Context", std::move(context)},
        {"Properties", std::move(properties)},
    };
}

Properties loggerDict(Properties properties, std::string_view file, std::string_view function, std::int64_t line) {
    // This overload stamps with system_clock::now; the other lets a caller fix the time.
    return loggerDict(std::move(properties), file, function, line, std::chrono::system_clock::now());
}

Properties deviceDict(const DeviceSnapshot& device, const LoggedConnection* net) {
    Properties block{
        {"IP Address", device.ip},
        {"Port", std::to_string(device.port)},
        {"Name", device.name ? std::string_view(*device.name) : unnamedDevice},
        {"Connected", booleanText(net != nullptr && net->isConnected())},
    };
    return Properties{{"Device", std::move(block)}};
}

Properties deviceListDict(const std::vector<DeviceSnapshot>& devices) {
    PropertyList list;
    list.reserve(devices.size());
    for (const DeviceSnapshot& device : devices) list.emplace_back(deviceDict(device, nullptr));
    return Properties{{"Device List", std::move(list)}};
}

Properties userDict(const UserSnapshot& user) {
    // Default-constructed to null and replaced only when a profile exists. Mobile and email fall
    // back to an empty text, not to null.
    Property info;
    if (user.info) {
        info = Properties{
            {"Name", eventText(user.info->name)},
            {"Mobile", textOr(user.info->mobile, "")},
            {"Email", textOr(user.info->email, "")},
        };
    }
    Properties block{
        {"Info", std::move(info)},
        {"Token", booleanText(user.hasToken)},
        {"Logged In", booleanText(user.isLoggedIn)},
    };
    return Properties{{"User", std::move(block)}};
}

Properties terminalDict(const TerminalSnapshot& terminal) {
    Properties block{
        {"Token", booleanText(terminal.hasToken)},
        {"Connected", booleanText(terminal.isConnected)},
    };
    return Properties{{"Terminal", std::move(block)}};
}

Properties jobPayloadDict(const JobPayload& payload, std::optional<std::string_view> event) {
    Properties block{{"ID", eventText(payload.jobID())}};
    // The two casts are tested independently, so a payload type deriving from both gets all three
    // extra fields.
    if (const auto* transaction = dynamic_cast<const TransactionJobPayload*>(&payload)) {
        block.insert_or_assign("Customer Reference Number", eventText(transaction->customerReferenceNumber()));
        // Amount is inserted as the raw value, not through eventText, unlike the texts around it.
        block.insert_or_assign("Amount", transaction->amount());
    }
    if (const auto* reference = dynamic_cast<const ReferenceJobPayload*>(&payload)) {
        block.insert_or_assign("Original Job ID", eventText(reference->originalJobID()));
    }
    if (event) block.insert_or_assign("Event", eventText(*event));
    return Properties{{"Job", std::move(block)}};
}

Properties transactionReceiptDict(const TransactionResponse& response) {
    Properties receipts;
    const auto& list = response.transactionReceipts();
    // A reply without a receipt list yields an empty dictionary, which jobResponseDict still wraps
    // under "Job".
    if (!list) return receipts;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const TransactionReceipt& receipt = (*list)[i];
        const auto& amount = receipt.amount_authorized();
        const auto& type = receipt.transaction_type();
        const auto& pan = receipt.pan();
        receipts.insert_or_assign(
            "Receipt " + std::to_string(i + 1),
            Properties{
                {"Transaction UUID", textOr(receipt.transaction_uuid(), unknown)},
                {"Amount", textOr(amount ? amount->value() : std::nullopt, unknown)},
                {"Transaction Type", textOr(englishOf(type ? type->name() : std::nullopt), unknown)},
                {"Status", textOr(englishOf(receipt.status_message()), unknown)},
                {"TID", textOr(receipt.tid(), unknown)},
                {"PRN", textOr(receipt.retrieval_reference_number(), none)},
                {"PAN", pan ? maskedCardNumber(*pan) : std::string(none)},
                {"STAN", textOr(receipt.system_trace_audit_number(), none)},
            });
    }
    return receipts;
}

Properties reconciliationReceiptDict(const ReconciliationReceipt& receipt) {
    const auto& balanced = receipt.is_balanced();
    const auto& details = receipt.details();
    // Both levels are checked: a missing details block or a missing total both lead to "Unknown"
    // below.
    const auto& total = details ? details->total() : std::nullopt;
    return Properties{
        {"Reconciliation UUID", eventText(receipt.id())},
        {"Status", textOr(englishOf(balanced ? balanced->label() : std::nullopt), unknown)},
        {"Total", textOr(total ? total->total() : std::nullopt, unknown)},
        {"TID", eventText(receipt.card_acceptor_terminal_id())},
        {"STAN", eventText(receipt.system_trace_audit_number())},
    };
}

Properties queryPayloadDict(const QueryPayload& payload) {
    return Properties{{"Query", Properties{{"Job ID", eventText(payload.jobID())}}}};
}

Properties listQueryPayloadDict(const TransactionListPayload& payload) {
    // Integer division drops the milliseconds toward zero, as the dates were cut.
    return Properties{{"Query", Properties{
                                    {"Start Date", localDateText(payload.startDate().value_or(0) / 1000)},
                                    {"End Date", localDateText(payload.endDate().value_or(0) / 1000)},
                                }}};
}

Properties transactionListDict(const TransactionListResponse& response) {
    const auto& page = response.transactionList();
    // A missing page passes a null pointer to idList, which then yields an empty text. The lambda
    // picks each transaction's uuid.
    return Properties{{"Transaction UUIDs", idList(page ? &page->transactions() : nullptr,
                                                   [](const Transaction& t) { return t.uuid(); })}};
}

Properties reconciliationListDict(const ReconciliationListResponse& response) {
    const auto& page = response.reconciliationList();
    // Same as for transactions, with each reconciliation's id as its entry.
    return Properties{{"Reconciliation UUIDs", idList(page ? &page->reconciliations() : nullptr,
                                                      [](const Reconciliation& r) { return r.id(); })}};
}

}  // namespace zelcora
