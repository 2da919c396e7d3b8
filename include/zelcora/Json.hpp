#pragma once

// JSON text of the SDK's public records, for the application: to keep a
// receipt, hand it on, or build a record in a test. The rules are the ones
// the SDK reads the device's replies with. Decoding is strict: a field of the
// wrong JSON kind fails, enumeration texts match exactly, a missing or null
// optional field is absent, unknown keys are ignored, nothing is filled in.
// Encoding writes compact text, the keys in declaration order (spelt as the
// device spells them), absent fields left out.
//
//   auto reply = zelcora::fromJson<zelcora::PurchaseResponse>(text);
//   if (!reply) show(reply.error().description());
//   auto again = zelcora::toJson(*reply);
//
// The types are listed in JsonTypes.def.

#include <zelcora/DeviceStatus.hpp>
#include <zelcora/JobErrors.hpp>
#include <zelcora/JobOutcomes.hpp>
#include <zelcora/JobPayloads.hpp>
#include <zelcora/JobResponses.hpp>
#include <zelcora/JobResult.hpp>
#include <zelcora/LoginMethod.hpp>
#include <zelcora/ReconciliationReceipt.hpp>
#include <zelcora/Result.hpp>
#include <zelcora/TerminalPayloads.hpp>
#include <zelcora/TerminalResponses.hpp>
#include <zelcora/TransactionLists.hpp>
#include <zelcora/TransactionReceipt.hpp>
#include <zelcora/UserInfo.hpp>
#include <zelcora/UserRecords.hpp>

#include <string>
#include <string_view>

namespace zelcora {

// Why a text is not the wanted record, or a record could not be written. A
// decoding failure names the key path and what was expected there; it never
// quotes the text, which may hold tokens or card data. `place` is the key path
// of the value that failed to decode ("transactionReceipts[1].pan", "the top
// level"); it is empty when the text as a whole failed, and for encoding.
struct JsonError {
    std::string reason;
    std::string place = {};
    const std::string& description() const { return reason; }
};

template <class T>
inline constexpr bool isJsonType = false;

#define ZELCORA_JSON_TYPE(T) \
    template <>              \
    inline constexpr bool isJsonType<T> = true;
#include <zelcora/JsonTypes.def>
#undef ZELCORA_JSON_TYPE

template <class T>
concept JsonType = isJsonType<T>;

// The record that the JSON text `json` holds.
template <JsonType T>
Result<T, JsonError> fromJson(std::string_view json);

// `value` as compact JSON text.
template <JsonType T>
Result<std::string, JsonError> toJson(const T& value);

}  // namespace zelcora
