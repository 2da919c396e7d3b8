#pragma once

// The receipts the device prints, as JSON: one card transaction's, and a
// reconciliation's that settles a batch of them. Job replies and query
// replies carry them unchanged.

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zelcora::simulator {

// One card transaction as the device keeps it.
struct CardPayment {
    std::string transactionUuid;
    std::string typeCode = "00";  // "00" purchase, "20" refund, "01" cash, "09", "17", "-1"
    std::int64_t amount = 0;      // in hundredths of the currency
    bool approved = true;
    bool reversed = false;
    std::int64_t time = 0;  // when it started, in milliseconds since 1970 (UTC)
    std::string scheme = "mada";
    std::string pan = "440647******0012";  // masked, as receipts print it
    std::int64_t sequence = 1;             // the system trace audit number
};

// A reconciliation: the payments since the previous one, settled.
struct Settlement {
    std::string id;
    std::int64_t time = 0;  // milliseconds since 1970 (UTC)
    std::int64_t sequence = 1;
    bool balanced = true;  // whether the host's totals matched the terminal's
    std::vector<CardPayment> payments;
    // Payments an earlier reconciliation settled, reversed since: only their
    // reversal is settled here.
    std::vector<CardPayment> reversals;
};

boost::json::object transactionReceipt(const CardPayment& payment);
boost::json::object reconciliationReceipt(const Settlement& settlement);

// An amount in hundredths as receipts print it: 1250 is "12.50".
std::string amountText(std::int64_t hundredths);

// "2024-03-05" and "14:22:07" for a time in milliseconds since 1970 (UTC).
std::string dateText(std::int64_t time);
std::string timeText(std::int64_t time);

// The system clock's time in milliseconds since 1970.
std::int64_t millisecondsNow();

}  // namespace zelcora::simulator
