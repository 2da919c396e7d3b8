#include "simulator/Receipts.hpp"

#include "simulator/Wire.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zelcora::simulator::receipts {
namespace {

namespace json = boost::json;

json::object bilingual(std::string_view arabic, std::string_view english) {
    return {{"arabic", arabic}, {"english", english}};
}

json::object labelled(std::string_view arabic, std::string_view english, json::value value) {
    return {{"label", bilingual(arabic, english)}, {"value", std::move(value)}};
}

std::string lowerUuid() {
    auto text = wire::newMessageId();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The moment a receipt is printed, in UTC.
struct Printed {
    std::string date;     // 2024-03-05
    std::string time;     // 14:22:07
    std::string instant;  // 2024-03-05T14:22:07Z
};

Printed printedNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    char time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    std::strftime(time, sizeof time, "%H:%M:%S", &utc);
    return {date, time, std::string(date) + "T" + time + "Z"};
}

std::string numbered(const char* format, std::size_t serial) {
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(serial % 1000000));
    return text;
}

json::object merchant() {
    return {{"id", "301100000123"},
            {"name", bilingual("متجر المحاكي", "Simulator Store")},
            {"address", bilingual("الرياض، شارع العليا", "Olaya Street, Riyadh")},
            {"category_code", "5411"}};
}

constexpr const char* terminalId = "40012345";
constexpr const char* softwareVersion = "2.8.1";

json::object tallyField(std::string_view arabic, std::string_view english, const Tally& tally) {
    return {{"label", bilingual(arabic, english)}, {"total", amountText(tally.cents)}, {"count", tally.count}};
}

}  // namespace

std::int64_t centsOf(double amount) {
    return std::llround(amount * 100);
}

std::string amountText(std::int64_t cents) {
    char text[32];
    const char* sign = cents < 0 ? "-" : "";
    const auto magnitude = static_cast<unsigned long long>(cents < 0 ? -cents : cents);
    std::snprintf(text, sizeof text, "%s%llu.%02llu", sign, magnitude / 100, magnitude % 100);
    return text;
}

json::object transaction(const Transaction& facts) {
    const bool refund = facts.type == "refund";
    const auto printed = printedNow();
    const auto stan = numbered("%06llu", facts.serial);
    const auto amount = amountText(centsOf(facts.amount));
    return {
        {"receipt_id", numbered("R-%06llu", facts.serial)},
        {"transaction_uuid", lowerUuid()},
        {"merchant", merchant()},
        {"start_date", printed.date},
        {"start_time", printed.time},
        {"card_scheme_sponsor", "mada"},
        {"tid", terminalId},
        {"system_trace_audit_number", stan},
        {"pos_software_version_number", softwareVersion},
        {"retrieval_reference_number", "406514" + stan},
        {"card_scheme", {{"name", bilingual("مدى", "mada")}, {"id", "P1"}}},
        {"transaction_type", refund ? json::object{{"name", bilingual("استرداد", "Refund")}, {"id", "20"}}
                                    : json::object{{"name", bilingual("شراء", "Purchase")}, {"id", "00"}}},
        {"pan", "440647******0012"},
        {"card_expiration", "27/08"},
        {"amount_authorized", refund ? labelled("مبلغ الاسترداد", "Refund Amount", json::string(amount))
                                     : labelled("مبلغ الشراء", "Purchase Amount", json::string(amount))},
        {"amount_other", labelled("مبلغ آخر", "Other Amount", "0.00")},
        {"currency", bilingual("ريال", "SAR")},
        {"status_message", facts.approved ? bilingual("مقبولة", "Approved") : bilingual("مرفوضة", "Declined")},
        {"is_approved", facts.approved},
        {"is_refunded", refund && facts.approved},
        {"is_reversed", facts.reversed},
        {"approval_code", labelled("رمز الموافقة", "Approval Code",
                                   json::string(facts.approved ? numbered("A%05llu", facts.serial) : ""))},
        {"verification_method", bilingual("تم التحقق من الرقم السري", "PIN Verified")},
        {"end_date", printed.date},
        {"end_time", printed.time},
        {"receipt_line_one", bilingual("شكراً لتسوقكم", "Thank you for shopping")},
        {"receipt_line_two", bilingual("يرجى الاحتفاظ بالإيصال", "Please keep your receipt")},
        {"thanks_message", bilingual("شكراً", "Thank you")},
        {"save_receipt_message", bilingual("احتفظ بالإيصال", "Save receipt")},
        {"entry_mode", "contactless"},
        {"action_code", facts.approved ? "000" : "100"},
        {"application_identifier", "A0000002281010"},
        {"terminal_verification_result", "0000000000"},
        {"transaction_state_information", "E800"},
        {"cardholader_verfication_result", "420300"},
        {"cryptogram_information_data", "80"},
        {"application_cryptogram", "3F2A9C1D7E8B6045"},
        {"kernel_id", "02"},
        {"payment_account_reference", "5001A9Z7X3C2V1B0N8M6L4K2J0H9"},
        {"pan_suffix", "0012"},
        {"created_at", printed.instant},
        {"updated_at", printed.instant},
        {"qr_code", "AQ9TaW11bGF0b3IgU3RvcmUCDzMwMTEwMDAwMDEyMw=="},
    };
}

json::object reconciliation(const Reconciliation& facts) {
    const auto printed = printedNow();
    const Tally total{
        facts.purchases.count + facts.refunds.count + facts.purchaseReversals.count + facts.refundReversals.count,
        facts.purchases.cents - facts.refunds.cents - facts.purchaseReversals.cents + facts.refundReversals.cents};
    const Tally debit{facts.purchases.count, facts.purchases.cents};
    const Tally credit{facts.refunds.count, facts.refunds.cents};
    const Tally schemeTotal{debit.count + credit.count, debit.cents - credit.cents};
    const json::object schemeDetails{{"debit", tallyField("مدين", "Debit", debit)},
                                     {"credit", tallyField("دائن", "Credit", credit)},
                                     {"total", tallyField("المجموع", "Total", schemeTotal)}};
    return {
        {"id", lowerUuid()},
        {"date", printed.date},
        {"time", printed.time},
        {"is_balanced", facts.balanced ? labelled("متوازن", "Balanced", true) : labelled("غير متوازن", "Not balanced", false)},
        {"details",
         {{"purchase", tallyField("شراء", "Purchase", facts.purchases)},
          {"refund", tallyField("استرداد", "Refund", facts.refunds)},
          {"purchase_reversal", tallyField("عكس الشراء", "Purchase Reversal", facts.purchaseReversals)},
          {"refund_reversal", tallyField("عكس الاسترداد", "Refund Reversal", facts.refundReversals)},
          {"total", tallyField("المجموع", "Total", total)}}},
        {"schemes", json::array{json::object{{"name", labelled("اسم البطاقة", "Card Scheme", "mada")},
                                             {"pos", schemeDetails},
                                             {"host", schemeDetails}}}},
        {"currency", bilingual("ريال", "SAR")},
        {"qr_code", "AQ9TaW11bGF0b3IgU3RvcmUCDzMwMTEwMDAwMDEyMw=="},
        {"merchant", merchant()},
        {"card_acceptor_terminal_id", terminalId},
        {"system_trace_audit_number", numbered("%06llu", facts.serial)},
        {"pos_software_version_number", softwareVersion},
    };
}

}  // namespace zelcora::simulator::receipts
