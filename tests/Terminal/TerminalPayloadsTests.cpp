/*
 * Checks how the two query payloads map to JSON. The look-up payload writes its three keys in a
 * fixed order and rejects input missing any one of them. The list payload leaves absent dates out,
 * reads missing or null dates back as absent, and rejects a missing pageSize or a date given as
 * text.
 */
#include "Support/RecordFixtures.hpp"
#include "Terminal/TerminalPayloadsCoding.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace zelcora::testsupport;

TEST(QueryPayload, EncodesItsThreeKeysInOrderAndNeedsEachToDecode) {
    const QueryPayload payload{"JOB-1", true, 30};
    EXPECT_EQ(coding::encoded(payload).value(), R"({"jobID":"JOB-1","enableReceiptUi":true,"finishTimeOut":30})");

    const auto decoded = decodedOrFail<QueryPayload>(encodedJson(payload));
    EXPECT_EQ(decoded.jobID(), "JOB-1");
    EXPECT_TRUE(decoded.enableReceiptUi());
    EXPECT_EQ(decoded.finishTimeOut(), 30);

    // Every value is empty, false or zero, so each failure below can come only from the removed
    // key, e.g. dropping "/jobID" must fail at "jobID".
    const bj::value full = bj::parse(R"({"jobID":"","enableReceiptUi":false,"finishTimeOut":0})");
    for (const char* key : {"jobID", "enableReceiptUi", "finishTimeOut"}) {
        EXPECT_TRUE(failsAt<QueryPayload>(without(full, std::string("/") + key), key)) << key;
    }
}

TEST(TransactionListPayload, LeavesAbsentDatesOutAndReadsThemBackAbsent) {
    EXPECT_EQ(coding::encoded(TransactionListPayload{20, 1, 1500, -1}).value(),
              R"({"pageSize":20,"page":1,"startDate":1500,"endDate":-1})");
    EXPECT_EQ(coding::encoded(TransactionListPayload{20, 1, std::nullopt, std::nullopt}).value(),
              R"({"pageSize":20,"page":1})");

    // Key order on input does not matter, and a negative page size is read as it is.
    const auto decoded = decodedOrFail<TransactionListPayload>(bj::parse(R"({"page":2,"pageSize":-5})"));
    EXPECT_EQ(decoded.page(), 2);
    EXPECT_EQ(decoded.pageSize(), -5);
    EXPECT_FALSE(decoded.startDate());
    EXPECT_FALSE(decoded.endDate());

    const auto dated = decodedOrFail<TransactionListPayload>(
        bj::parse(R"({"pageSize":1,"page":1,"startDate":-9223372036854775808,"endDate":null})"));
    EXPECT_EQ(dated.startDate(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(dated.endDate());

    EXPECT_TRUE(failsAt<TransactionListPayload>(bj::parse(R"({"page":1})"), "pageSize"));
    EXPECT_TRUE(
        failsAt<TransactionListPayload>(bj::parse(R"({"pageSize":1,"page":1,"startDate":"1500"})"), "startDate"));
}

}  // namespace
}  // namespace zelcora
