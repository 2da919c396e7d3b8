#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// Full receipts as the device prints them, every member a receipt can carry,
// in the device's order.
namespace zelcora::simulator::receipts {

struct Transaction {
    std::string type;  // "purchase" or "refund": the transaction's own kind
    double amount = 0;
    bool approved = true;
    bool reversed = false;
    std::size_t serial = 1;  // numbers the receipt, its STAN and its reference number
};

boost::json::object transaction(const Transaction& facts);

// One kind of transaction in a reconciliation: how many, and their sum.
struct Tally {
    std::int64_t count = 0;
    std::int64_t cents = 0;
};

struct Reconciliation {
    bool balanced = true;
    std::size_t serial = 1;
    Tally purchases;
    Tally refunds;
    Tally purchaseReversals;
    Tally refundReversals;
};

boost::json::object reconciliation(const Reconciliation& facts);

// An amount as a receipt writes it: "12.50".
std::string amountText(std::int64_t cents);
std::int64_t centsOf(double amount);

}  // namespace zelcora::simulator::receipts
