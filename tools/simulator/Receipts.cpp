/*
 * Builds the JSON receipts the device prints for a card payment and for a settlement, with every
 * label in Arabic and English. It also holds the shared text formats for amounts in hundredths and
 * for UTC dates and times from milliseconds. The codes that vary on a transaction receipt come
 * from the payment's sequence number, so the same payment always prints the same codes. A
 * reconciliation folds its payments and reversals into overall Totals and into one Tally per card
 * scheme.
 */
#include "simulator/Receipts.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>

namespace zelcora::simulator {
namespace {

namespace json = boost::json;

json::object bilingual(std::string_view arabic, std::string_view english) {
    return {{"arabic", arabic}, {"english", english}};
}

json::object labelled(std::string_view arabic, std::string_view english, json::value value) {
    return {{"label", bilingual(arabic, english)}, {"value", std::move(value)}};
}

// Fixed merchant details, shared by transaction and reconciliation receipts.
json::object merchant() {
    return {{"id", "301100000123"},
            {"name", bilingual("متجر المحاكي", "Simulator Store")},
            {"address", bilingual("الرياض، شارع العليا", "Olaya Street, Riyadh")},
            {"category_code", "5411"}};
}

constexpr std::string_view terminalId = "40012345";
constexpr std::string_view softwareVersion = "2.8.1";
constexpr std::string_view qrCode = "AQ9TaW11bGF0b3IgU3RvcmU=";

struct TypeName {
    std::string_view code;
    std::string_view arabic;
    std::string_view english;
};

constexpr std::array<TypeName, 6> typeNames{{{"00", "شراء", "Purchase"},
                                             {"01", "نقد", "Cash"},
                                             {"17", "صرف نقدي", "Cash Disbursement"},
                                             {"09", "شراء مع سحب نقدي", "Purchase with Cashback"},
                                             {"20", "استرداد", "Refund"},
                                             {"-1", "غير محدد", "Undefined"}}};

struct SchemeName {
    std::string_view name;
    std::string_view arabic;
    std::string_view id;
    std::string_view application;
};

constexpr std::array<SchemeName, 3> schemeNames{{{"mada", "مدى", "P1", "A0000002281010"},
                                                 {"VISA", "فيزا", "VC", "A0000000031010"},
                                                 {"MasterCard", "ماستركارد", "MC", "A0000000041010"}}};

// An unlisted code prints as itself in both languages and as its id.
TypeName typeName(std::string_view code) {
    auto it = std::find_if(typeNames.begin(), typeNames.end(), [&](const TypeName& t) { return t.code == code; });
    return it != typeNames.end() ? *it : TypeName{code, code, code};
}

// An unlisted scheme keeps its own name in both languages, with "XX" as its id and a fixed
// application identifier.
SchemeName schemeName(std::string_view name) {
    auto it = std::find_if(schemeNames.begin(), schemeNames.end(), [&](const SchemeName& s) { return s.name == name; });
    return it != schemeNames.end() ? *it : SchemeName{name, name, "XX", "A0000000000000"};
}

// Pads with zeros to at least width digits. The width is a minimum, so digits(42, 6) is "000042"
// and digits(1234567, 6) is "1234567".
std::string digits(std::int64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*" PRId64, width, value);
    return text;
}

// Upper-case hexadecimal, padded with zeros to at least width digits.
std::string hex(std::uint64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*" PRIX64, width, value);
    return text;
}

std::string utcText(std::int64_t time, const char* format) {
    // Whole seconds, rounded down also before 1970.
    const std::int64_t seconds = time / 1000 - (time % 1000 < 0 ? 1 : 0);
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[40];
    // The text is cut to the length strftime reports, which is zero when the result does not fit
    // the 40-byte buffer.
    const auto length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

// Type code 20 is the refund entry in typeNames, and every other code counts as a purchase in the
// totals.
bool isRefund(const CardPayment& p) {
    return p.typeCode == "20";
}

// A sum of amounts and how many made it.
struct Tally {
    // Amounts are in hundredths. count grows on each add, even when total has stopped at a limit.
    std::int64_t total = 0;
    std::int64_t count = 0;

    void add(std::int64_t amount, std::int64_t sign = 1) {
        // Each amount fits the count, but a batch of the largest would not:
        // such a total stops at the most the count holds.
        const std::int64_t addend = sign * amount;
        // __builtin_add_overflow stores the wrapped sum and reports the overflow, so the next line
        // replaces it with the limit on the addend's side: the largest total plus 1 stays the
        // largest.
        if (__builtin_add_overflow(total, addend, &total)) {
            total = addend > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        ++count;
    }
    json::object labelled(std::string_view arabic, std::string_view english) const {
        return {{"label", bilingual(arabic, english)}, {"total", amountText(total)}, {"count", count}};
    }
};

// What the payments settle to: purchases less refunds and reversals.
struct Totals {
    Tally purchase;
    Tally refund;
    Tally purchaseReversal;
    Tally refundReversal;
    Tally net;

    // Declined payments are left out entirely. An approved payment counts once toward purchase or
    // refund, and one already marked reversed is also counted as a reversal here. An approved,
    // reversed purchase of 2000 therefore adds 2000 to both purchase and purchase reversal and
    // leaves net at 0.
    void add(const CardPayment& p) {
        if (!p.approved) {
            return;
        }
        (isRefund(p) ? refund : purchase).add(p.amount);
        net.add(p.amount, isRefund(p) ? -1 : 1);
        if (p.reversed) {
            addReversal(p);
        }
    }
    // A reversal undoes its payment's sign in net: reversing a refund of 500 adds 500, and
    // reversing a purchase of 500 subtracts it.
    void addReversal(const CardPayment& p) {
        if (!p.approved) {
            return;
        }
        (isRefund(p) ? refundReversal : purchaseReversal).add(p.amount);
        net.add(p.amount, isRefund(p) ? 1 : -1);
    }
};

// The credit side is always an empty Tally that prints 0.00 with count 0, and the total repeats
// the debit.
json::object schemeSide(const Tally& debit) {
    return {{"debit", debit.labelled("مدين", "Debit")},
            {"credit", Tally{}.labelled("دائن", "Credit")},
            {"total", debit.labelled("المجموع", "Total")}};
}

}  // namespace

std::string amountText(std::int64_t hundredths) {
    // Negating through unsigned arithmetic keeps the most negative count representable. -1505
    // prints as "-15.05" and 7 as "0.07".
    const std::uint64_t magnitude =
        hundredths < 0 ? 0 - static_cast<std::uint64_t>(hundredths) : static_cast<std::uint64_t>(hundredths);
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%02" PRIu64, hundredths < 0 ? "-" : "", magnitude / 100,
                  magnitude % 100);
    return text;
}

std::string dateText(std::int64_t time) {
    return utcText(time, "%Y-%m-%d");
}

std::string timeText(std::int64_t time) {
    return utcText(time, "%H:%M:%S");
}

// Wall-clock milliseconds since 1970, the unit that dateText and timeText expect.
std::int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json::object transactionReceipt(const CardPayment& p) {
    const auto type = typeName(p.typeCode);
    const auto scheme = schemeName(p.scheme);
    const auto end = p.time + 12'000;  // the card is read and approved in twelve seconds
    // The six-digit sequence serves as the system trace audit number and also builds the receipt
    // id and the retrieval reference number.
    const auto sequence = digits(p.sequence, 6);
    // The seed depends only on the sequence and wraps modulo 2^64. The approval code takes its top
    // 24 bits (seed >> 40, six hex digits) and the cryptogram takes all 64, so both are fixed for
    // a given sequence.
    const auto seed = static_cast<std::uint64_t>(p.sequence) * 0x9E3779B97F4A7C15ULL;
    // is_refunded is true only for an approved refund, and a declined payment gets an empty
    // approval code value.
    json::object receipt{
        {"receipt_id", "R-" + sequence},
        {"transaction_uuid", p.transactionUuid},
        {"merchant", merchant()},
        {"start_date", dateText(p.time)},
        {"start_time", timeText(p.time)},
        {"card_scheme_sponsor", scheme.name},
        {"tid", terminalId},
        {"system_trace_audit_number", sequence},
        {"pos_software_version_number", softwareVersion},
        {"retrieval_reference_number", "4065" + digits(p.sequence, 8)},
        {"card_scheme", {{"name", bilingual(scheme.arabic, scheme.name)}, {"id", scheme.id}}},
        {"transaction_type", {{"name", bilingual(type.arabic, type.english)}, {"id", type.code}}},
        {"pan", p.pan},
        {"card_expiration", "27/08"},
        {"amount_authorized", isRefund(p) ? labelled("مبلغ الاسترداد", "Refund Amount", json::string(amountText(p.amount)))
                                          : labelled("مبلغ الشراء", "Purchase Amount", json::string(amountText(p.amount)))},
        {"amount_other", labelled("مبلغ آخر", "Other Amount", "0.00")},
        {"currency", bilingual("ريال", "SAR")},
        {"status_message", p.approved ? bilingual("مقبولة", "Approved") : bilingual("مرفوضة", "Declined")},
        {"is_approved", p.approved},
        {"is_refunded", isRefund(p) && p.approved},
        {"is_reversed", p.reversed},
        // A declined payment prints the line without a code.
        {"approval_code",
         labelled("رمز الموافقة", "Approval Code", json::string(p.approved ? hex(seed >> 40, 6) : ""))},
    };
    receipt["verification_method"] = bilingual("تم التحقق من الرقم السري", "PIN Verified");
    receipt["end_date"] = dateText(end);
    receipt["end_time"] = timeText(end);
    receipt["receipt_line_one"] = bilingual("شكراً لتسوقكم", "Thank you for shopping");
    receipt["receipt_line_two"] = bilingual("يرجى الاحتفاظ بالإيصال", "Please keep your receipt");
    receipt["thanks_message"] = bilingual("شكراً", "Thank you");
    receipt["save_receipt_message"] = bilingual("احتفظ بالإيصال", "Save receipt");
    receipt["entry_mode"] = "contactless";
    // Approval changes the action code and the cryptogram information data. The remaining fields
    // below are fixed text, except those built from the seed, the scheme, the pan and the times.
    receipt["action_code"] = p.approved ? "000" : "116";
    receipt["application_identifier"] = scheme.application;
    receipt["terminal_verification_result"] = "0000000000";
    receipt["transaction_state_information"] = "E800";
    receipt["cardholader_verfication_result"] = "420300";
    receipt["cryptogram_information_data"] = p.approved ? "40" : "00";
    receipt["application_cryptogram"] = hex(seed, 16);
    receipt["kernel_id"] = "02";
    receipt["payment_account_reference"] = "5001SIM" + hex(seed, 16) + "00000";
    // A pan shorter than four characters is printed whole as its suffix.
    receipt["pan_suffix"] = p.pan.size() >= 4 ? p.pan.substr(p.pan.size() - 4) : p.pan;
    receipt["created_at"] = utcText(p.time, "%Y-%m-%dT%H:%M:%SZ");
    receipt["updated_at"] = utcText(end, "%Y-%m-%dT%H:%M:%SZ");
    receipt["qr_code"] = qrCode;
    return receipt;
}

// Each payment or reversal goes into the overall totals and, when approved, into its scheme's
// Tally, counted by the net it alone contributes.
json::object reconciliationReceipt(const Settlement& settlement) {
    Totals totals;
    std::vector<std::pair<std::string, Tally>> perScheme;  // in the order schemes first appear
    auto settle = [&](const CardPayment& p, void (Totals::*add)(const CardPayment&)) {
        (totals.*add)(p);
        if (!p.approved) {
            return;
        }
        auto it = std::find_if(perScheme.begin(), perScheme.end(), [&](const auto& s) { return s.first == p.scheme; });
        if (it == perScheme.end()) {
            it = perScheme.insert(perScheme.end(), {p.scheme, Tally{}});
        }
        // A fresh Totals isolates this one item's net. A refund of 500 adds -500 to its scheme, an
        // approved reversed purchase adds 0 through add, and the reversal of a 1500 purchase adds
        // -1500. So a mada purchase of 1500 plus a mada refund of 500 give mada a total of 1000
        // with count 2.
        Totals one;
        (one.*add)(p);
        it->second.add(one.net.total);
    };
    // Payments are settled before reversals, which fixes the order in which schemes appear, so a
    // scheme seen only in reversals comes last.
    for (const auto& p : settlement.payments) {
        settle(p, &Totals::add);
    }
    for (const auto& p : settlement.reversals) {
        settle(p, &Totals::addReversal);
    }
    json::array schemes;
    // pos and host print the same per-scheme tally, so every scheme reads the same on both sides.
    for (const auto& [scheme, debit] : perScheme) {
        schemes.push_back(json::object{{"name", labelled("اسم البطاقة", "Card Scheme", json::string(scheme))},
                                       {"pos", schemeSide(debit)},
                                       {"host", schemeSide(debit)}});
    }
    // is_balanced comes from the settlement's flag as given, not from any comparison of totals
    // here. The details block uses the overall Totals, whose total is the signed net.
    return {
        {"id", settlement.id},
        {"date", dateText(settlement.time)},
        {"time", timeText(settlement.time)},
        {"is_balanced", settlement.balanced ? labelled("متوازن", "Balanced", true)
                                            : labelled("غير متوازن", "Not balanced", false)},
        {"details",
         {{"purchase", totals.purchase.labelled("شراء", "Purchase")},
          {"refund", totals.refund.labelled("استرداد", "Refund")},
          {"purchase_reversal", totals.purchaseReversal.labelled("عكس الشراء", "Purchase Reversal")},
          {"refund_reversal", totals.refundReversal.labelled("عكس الاسترداد", "Refund Reversal")},
          {"total", totals.net.labelled("المجموع", "Total")}}},
        {"schemes", std::move(schemes)},
        {"currency", bilingual("ريال", "SAR")},
        {"qr_code", qrCode},
        {"merchant", merchant()},
        {"card_acceptor_terminal_id", terminalId},
        {"system_trace_audit_number", digits(settlement.sequence, 6)},
        {"pos_software_version_number", softwareVersion},
    };
}

}  // namespace zelcora::simulator
