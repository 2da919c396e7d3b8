#pragma once

// How a payment job ended, as the terminal device reports it in the job's
// reply. A declined, rejected or unbalanced outcome is a normal reply for the
// application to read, not a failure of the request.

#include <zelcora/EnumText.hpp>

#include <array>
#include <string_view>

namespace zelcora {

// The outcome of a purchase or a refund.
enum class TransactionStatus { approved, declined };

// The outcome of a reversal.
enum class ReversalStatus { finished, rejected };

// The outcome of a reconciliation.
enum class ReconciliationStatus { balanced, notBalanced };

template <>
struct EnumText<TransactionStatus> {
    static constexpr std::array<std::string_view, 2> texts{"approved", "declined"};
};

template <>
struct EnumText<ReversalStatus> {
    static constexpr std::array<std::string_view, 2> texts{"finished", "rejected"};
};

template <>
struct EnumText<ReconciliationStatus> {
    static constexpr std::array<std::string_view, 2> texts{"balanced", "notBalanced"};
};

}  // namespace zelcora
