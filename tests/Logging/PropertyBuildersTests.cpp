/*
 * Tests the builders that turn payloads, replies, devices, users and terminals into the nested
 * Properties dictionaries the logger records, along with the timestamp helpers and the loggerDict
 * wrapper. Replies are decoded from JSON fixtures through testsupport helpers, and are edited or
 * stripped at JSON pointers to reach fallback texts such as "Unknown" and "none". ScopedTimeZone
 * changes TZ for the tests whose output depends on local time and puts the previous value back on
 * destruction. FixedConnection lets a test choose the connection state that deviceDict reports.
 */
#include "Job/JobResponsesCoding.hpp"
#include "Logging/Logger.hpp"
#include "Logging/PropertyBuilders.hpp"
#include "Logging/UtcTime.hpp"
#include "Support/RecordFixtures.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace zelcora {
namespace {

using namespace std::chrono;

TEST(PropertyMerge, GivenValueWinsAndNestedDictionaryIsReplacedWhole) {
    Properties receiver{{"shared", 0}, {"kept", "k"}, {"nested", Properties{{"a", 1}, {"b", 2}}}};
    const Properties other{{"shared", 1}, {"nested", Properties{{"c", 3}}}};

    // Values from other overwrite matching keys, and keys found only in receiver stay. A nested
    // dictionary is replaced as a whole, so "a" and "b" are gone afterwards rather than merged
    // with "c".
    add(receiver, other);

    const Properties expected{{"shared", 1}, {"kept", "k"}, {"nested", Properties{{"c", 3}}}};
    EXPECT_EQ(receiver, expected);
    // other is not modified and still holds its two entries.
    EXPECT_EQ(other.size(), 2u);
}

// Moves the process to another time zone for one test.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The previous TZ is saved only if one was set, so that the destructor can tell "set"
        // apart from "unset".
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library read the new TZ before any local-time conversion in the test.
        tzset();
    }
    ~ScopedTimeZone() {
        // When no TZ was set before, it is removed rather than set, which returns the process to
        // its default zone.
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(PropertyContext, TimestampIsUtcWhateverTheLocalTimeZone) {
    // 2024-02-29 23:59:58.750 UTC
    const system_clock::time_point instant{std::chrono::milliseconds(1709251198750)};
    // These are POSIX TZ strings, and IST-5:30 means five and a half hours east of UTC. The UTC
    // results must not change across the three zones.
    for (const char* zone : {"UTC0", "IST-5:30", "PST8PDT"}) {
        ScopedTimeZone tz(zone);
        // utcTimestamp drops the 750 ms and prints the offset as +0000, while isoTimestamp keeps
        // the milliseconds and ends in Z.
        EXPECT_EQ(utcTimestamp(instant), "2024-02-29 23:59:58 +0000") << zone;
        EXPECT_EQ(isoTimestamp(instant), "2024-02-29T23:59:58.750Z") << zone;
    }
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool hasShape(std::string_view text, std::string_view pattern) {
    // The lengths must match exactly. A '9' in the pattern accepts any digit and every other
    // character must match itself, e.g. "2024-02-29" fits "9999-99-99".
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

TEST(PropertyContext, WrapsPropertiesWithCallerPositionAndIntegerLine) {
    const Properties properties{{"Device", Properties{{"Port", "80"}}}};
    // The start time is floored to whole seconds so it has the same resolution as the stamp.
    const auto before = floor<seconds>(system_clock::now());

    const Properties wrapped = loggerDict(properties, "ZelcoraDevice.cpp", "connect(timeout:handler:)", 120);

    const auto after = system_clock::now();
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped.at("Properties"), Property(properties));
    const Properties& context = *wrapped.at("Context").as<Properties>();
    EXPECT_EQ(context.size(), 4u);
    EXPECT_EQ(context.at("File"), Property("ZelcoraDevice.cpp"));
    EXPECT_EQ(context.at("Function"), Property("connect(timeout:handler:)"));
    // The line number is stored as a 64-bit integer and not as text.
    EXPECT_EQ(context.at("Line"), Property(std::int64_t{120}));

    const std::string& stamp = *context.at("Timestamp").as<std::string>();
    EXPECT_TRUE(hasShape(stamp, "9999-99-99 99:99:99 +0000")) << stamp;
    // Comparing the stamps as strings orders them by time, because the format is fixed-width with
    // the largest unit first.
    EXPECT_GE(stamp, utcTimestamp(before));
    EXPECT_LE(stamp, utcTimestamp(after));
}

struct FixedConnection : LoggedConnection {
    bool connected = false;
    // deviceDict reads the connection state through this override.
    bool isConnected() const override { return connected; }
};

Properties deviceBlock(std::string ip, std::string port, std::string name, std::string connected) {
    return Properties{{"Device", Properties{{"IP Address", std::move(ip)},
                                            {"Port", std::move(port)},
                                            {"Name", std::move(name)},
                                            {"Connected", std::move(connected)}}}};
}

TEST(DeviceProperties, DescribeAddressNameAndConnection) {
    FixedConnection up;
    up.connected = true;
    FixedConnection down;

    struct Case {
        DeviceSnapshot device;
        const LoggedConnection* net;
        Properties expected;
    };
    // The port is recorded as text. A missing name becomes "Unknown", and a null connection reads
    // as "false". A default snapshot gives an empty IP and port "0".
    const Case cases[] = {
        {{"192.168.1.20", 8080, "Counter 1"}, &up, deviceBlock("192.168.1.20", "8080", "Counter 1", "true")},
        {{"192.168.1.20", 8080, "Counter 1"}, &down, deviceBlock("192.168.1.20", "8080", "Counter 1", "false")},
        {{"fe80::1", 65535, std::nullopt}, nullptr, deviceBlock("fe80::1", "65535", "Unknown", "false")},
        // A device whose address has not been set yet.
        {{}, nullptr, deviceBlock("", "0", "Unknown", "false")},
    };
    for (const Case& c : cases) EXPECT_EQ(deviceDict(c.device, c.net), c.expected) << c.device.ip;
}

TEST(DeviceProperties, ListDescribesEveryDeviceInOrderAsNotConnected) {
    // An empty input still yields the "Device List" key, holding an empty list.
    EXPECT_EQ(deviceListDict({}), (Properties{{"Device List", PropertyList{}}}));

    // Devices keep their input order, and since no connection is given, every one reads "false".
    const Properties list = deviceListDict({{"10.0.0.2", 1, "B"}, {"10.0.0.1", 2, std::nullopt}});
    const Properties expected{{"Device List", PropertyList{deviceBlock("10.0.0.2", "1", "B", "false"),
                                                           deviceBlock("10.0.0.1", "2", "Unknown", "false")}}};
    EXPECT_EQ(list, expected);
}

TEST(UserProperties, DescribeProfileTokenPresenceAndLogin) {
    // Token and Logged In are recorded as the texts "true" and "false", not as booleans.
    const auto expectUser = [](const UserSnapshot& user, Property info, const char* token, const char* loggedIn) {
        const Properties expected{{"User", Properties{{"Info", std::move(info)}, {"Token", token}, {"Logged In", loggedIn}}}};
        EXPECT_EQ(userDict(user), expected);
    };
    expectUser({UserSnapshot::Profile{"Sara", "0500000000", "sara@example.com"}, true, true},
               Properties{{"Name", "Sara"}, {"Mobile", "0500000000"}, {"Email", "sara@example.com"}}, "true", "true");
    // Missing mobile and email become empty texts, not "Unknown".
    expectUser({UserSnapshot::Profile{"Sara", std::nullopt, std::nullopt}, false, false},
               Properties{{"Name", "Sara"}, {"Mobile", ""}, {"Email", ""}}, "false", "false");
    // Without a profile, Info holds a null property.
    expectUser({std::nullopt, true, false}, nullptr, "true", "false");
}

TEST(TerminalProperties, DescribeTokenPresenceAndConnection) {
    // Each flag appears as its own text, so swapping the inputs swaps the recorded values.
    EXPECT_EQ(terminalDict({true, false}), (Properties{{"Terminal", Properties{{"Token", "true"}, {"Connected", "false"}}}}));
    EXPECT_EQ(terminalDict({false, true}), (Properties{{"Terminal", Properties{{"Token", "false"}, {"Connected", "true"}}}}));
}

// ---- jobs --------------------------------------------------------------------

const Properties& jobBlockOf(const Properties& properties) {
    return *properties.at("Job").as<Properties>();
}

TEST(JobProperties, APayloadShowsWhatItSharesAndNeverItsAdminPin) {
    const PurchasePayload purchase("P-1", "REF-1", 12.5, true, true, false, 30);
    const RefundPayload refund("F-1", "P-1", "REF-2", 99.99, true, true, true, false, 30, "8642");
    const ReversalPayload reversal("V-1", "P-1", true, true, 30);
    const ReconciliationPayload reconciliation("C-1", true, true, 30, "8642");
    const JobCancellationPayload cancellation("P-1");
    struct Case {
        const JobPayload& payload;
        Properties block;
    };
    const Case cases[] = {
        {purchase, {{"ID", "P-1"}, {"Customer Reference Number", "REF-1"}, {"Amount", 12.5}}},
        {refund, {{"ID", "F-1"}, {"Customer Reference Number", "REF-2"}, {"Amount", 99.99}, {"Original Job ID", "P-1"}}},
        {reversal, {{"ID", "V-1"}, {"Original Job ID", "P-1"}}},
        {reconciliation, {{"ID", "C-1"}}},
        {cancellation, {{"ID", "P-1"}}},
    };
    for (const Case& c : cases) {
        // With a nullopt event the result has only the "Job" key, and the block has no "Event"
        // entry.
        const Properties properties = jobPayloadDict(c.payload, std::nullopt);
        ASSERT_EQ(properties.size(), 1u);
        EXPECT_EQ(jobBlockOf(properties), c.block) << c.payload.jobID();
        // A payload's block holds only its identifiers, reference and amount, and never the pin
        // text that the refund and reconciliation payloads carry.
        EXPECT_EQ(properties.at("Job").as<Properties>()->count("Event"), 0u);
    }
    // The amount is a number, not a text.
    EXPECT_NE(jobBlockOf(jobPayloadDict(purchase, std::nullopt)).at("Amount").as<double>(), nullptr);
    // An event is added as it came, an empty one too.
    EXPECT_EQ(jobBlockOf(jobPayloadDict(reversal, "")).at("Event"), Property(""));
    EXPECT_EQ(jobBlockOf(jobPayloadDict(refund, "Reading")).at("Event"), Property("Reading"));
}

// The application's texts go into a block already cut as the logger cuts
// them, so that a long one is never copied whole; one at the bound is whole.
TEST(JobProperties, TextsOfTheApplicationAreCutAsAnEventKeepsThemWhenTheBlockIsMade) {
    // A cut text keeps a prefix and adds the marker "… (N bytes)", where N is the original size.
    // The ellipsis takes three UTF-8 bytes, so the marker takes 16, and the cut text is exactly
    // maxPropertyTextLength bytes long. With 4097 in the marker, the bound is 4096.
    const std::string over(maxPropertyTextLength + 1, 'x');
    const Property cut = std::string(maxPropertyTextLength - 16, 'x') + "… (4097 bytes)";
    const std::string atBound(maxPropertyTextLength, 'y');
    // The over-long texts go in as the job ID, the customer reference and the event, and are cut.
    // The text exactly at the bound goes in as the original job ID and stays whole.
    const RefundPayload refund(over, atBound, over, 1.0, true, true, true, false, 30, "8642");
    EXPECT_EQ(jobBlockOf(jobPayloadDict(refund, over)),
              (Properties{{"ID", cut}, {"Customer Reference Number", cut}, {"Amount", 1.0},
                          {"Original Job ID", atBound}, {"Event", cut}}));
    // The Job ID of a query block is cut by the same rule.
    EXPECT_EQ(queryPayloadDict(QueryPayload(over, true, 30)),
              (Properties{{"Query", Properties{{"Job ID", cut}}}}));
}

// Receipt keys are numbered from 1 in the order the receipts come.
const Properties& receiptOf(const Properties& receipts, int position) {
    return *receipts.at("Receipt " + std::to_string(position)).as<Properties>();
}

TEST(JobProperties, AReceiptShowsItsEightTextsWithTheCardNumberMasked) {
    const auto purchase = testsupport::decodedOrFail<PurchaseResponse>(testsupport::responseOf("purchase-reply.json"));
    // The fixture holds a single receipt, so the dictionary has one entry.
    const Properties receipts = transactionReceiptDict(purchase);
    ASSERT_EQ(receipts.size(), 1u);
    // The amount becomes text with two decimals, "12.50", and the PAN keeps only its last four
    // digits, with every other digit replaced by an asterisk.
    const Properties expected{
        {"Transaction UUID", "8f14e45f-ceea-467a-9575-2b8a1e0c7d11"},
        {"Amount", "12.50"},
        {"Transaction Type", "Purchase"},
        {"Status", "Approved"},
        {"TID", "40012345"},
        {"PRN", "406514000431"},
        {"PAN", "************0012"},
        {"STAN", "000431"},
    };
    EXPECT_EQ(receiptOf(receipts, 1), expected);
    // jobResponseDict puts the same receipts dictionary under the "Job" key.
    EXPECT_EQ(jobResponseDict(purchase), (Properties{{"Job", receipts}}));
}

TEST(JobProperties, AbsentReceiptFieldsTakeTheirFallbacks) {
    struct Case {
        const char* pointer;
        const char* replacement;
        const char* key;
        const char* text;
    };
    // A field missing at any level of its path falls back to "Unknown", except PRN, PAN and STAN,
    // which fall back to "none". The last PAN case puts in a 16-digit number, which is masked to
    // twelve asterisks and "0012".
    const Case cases[] = {
        {"/transactionReceipts/0/transaction_uuid", nullptr, "Transaction UUID", "Unknown"},
        {"/transactionReceipts/0/amount_authorized", nullptr, "Amount", "Unknown"},
        {"/transactionReceipts/0/amount_authorized/value", nullptr, "Amount", "Unknown"},
        {"/transactionReceipts/0/transaction_type", nullptr, "Transaction Type", "Unknown"},
        {"/transactionReceipts/0/transaction_type/name", nullptr, "Transaction Type", "Unknown"},
        {"/transactionReceipts/0/transaction_type/name/english", nullptr, "Transaction Type", "Unknown"},
        {"/transactionReceipts/0/status_message/english", nullptr, "Status", "Unknown"},
        {"/transactionReceipts/0/tid", nullptr, "TID", "Unknown"},
        {"/transactionReceipts/0/retrieval_reference_number", nullptr, "PRN", "none"},
        {"/transactionReceipts/0/pan", nullptr, "PAN", "none"},
        {"/transactionReceipts/0/pan", R"("4406471234560012")", "PAN", "************0012"},
        {"/transactionReceipts/0/system_trace_audit_number", nullptr, "STAN", "none"},
    };
    for (const Case& c : cases) {
        // Each case edits the fixture at its JSON pointer before decoding. The fallback cases pass
        // no replacement.
        const auto reply = testsupport::decodedOrFail<PurchaseResponse>(
            testsupport::edited(testsupport::responseOf("purchase-reply.json"), c.pointer, c.replacement));
        EXPECT_EQ(receiptOf(transactionReceiptDict(reply), 1).at(c.key), Property(c.text)) << c.pointer;
    }
}

TEST(JobProperties, EveryReceiptHasItsNumberedEntry) {
    const auto receipt = testsupport::responseOf("purchase-reply.json").at("transactionReceipts").at(0);
    boost::json::array twelve;
    // Twelve copies of one receipt test numbering past nine. Only the count of each key is
    // checked, so how "Receipt 10" sorts against "Receipt 2" does not matter.
    for (int i = 0; i < 12; ++i) twelve.push_back(receipt);
    auto many = testsupport::responseOf("purchase-reply.json");
    many.as_object()["transactionReceipts"] = twelve;
    const Properties receipts = transactionReceiptDict(testsupport::decodedOrFail<PurchaseResponse>(many));
    ASSERT_EQ(receipts.size(), 12u);
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(receipts.count("Receipt " + std::to_string(i)), 1u) << i;

    // A reply with no receipts and a reply with an empty receipt list both give an empty "Job"
    // block.
    const RefundResponse none(TransactionStatus::approved, std::nullopt);
    EXPECT_EQ(jobResponseDict(none), (Properties{{"Job", Properties{}}}));
    const ReversalResponse empty(ReversalStatus::finished, std::vector<TransactionReceipt>{});
    EXPECT_EQ(jobResponseDict(empty), (Properties{{"Job", Properties{}}}));
}

TEST(JobProperties, AReconciliationReplyShowsItsReceiptOrNothing) {
    const auto reply =
        testsupport::decodedOrFail<ReconciliationResponse>(testsupport::responseOf("reconciliation-reply.json"));
    const Properties expected{
        {"Reconciliation UUID", "c4ca4238-a0b9-4382-8dcc-509a6f75849b"},
        {"Status", "Balanced"},
        {"Total", "7511.25"},
        {"TID", "40012345"},
        {"STAN", "000433"},
    };
    // A reconciliation reply shows a single receipt block, not numbered entries.
    EXPECT_EQ(jobResponseDict(reply), (Properties{{"Job", expected}}));

    // Removing the balance label and the total makes both entries fall back to "Unknown".
    const auto unlabelled = testsupport::decodedOrFail<ReconciliationResponse>(testsupport::without(
        testsupport::without(testsupport::responseOf("reconciliation-reply.json"), "/reconcileReceipt/is_balanced/label"),
        "/reconcileReceipt/details/total"));
    const Properties properties = jobResponseDict(unlabelled);
    const Properties& block = jobBlockOf(properties);
    EXPECT_EQ(block.at("Status"), Property("Unknown"));
    EXPECT_EQ(block.at("Total"), Property("Unknown"));

    const ReconciliationResponse withoutReceipt(ReconciliationStatus::notBalanced, std::nullopt);
    EXPECT_EQ(jobResponseDict(withoutReceipt), (Properties{{"Job", Properties{}}}));
    // A cancellation reply has no receipt at all, so its "Job" block is empty.
    EXPECT_EQ(jobResponseDict(JobCancellationResponse("J")), (Properties{{"Job", Properties{}}}));
}

// ---- queries -----------------------------------------------------------------

const Properties& queryBlockOf(const Properties& properties) {
    return *properties.at("Query").as<Properties>();
}

TEST(QueryProperties, ASingleItemQueryShowsOnlyItsJobId) {
    EXPECT_EQ(queryPayloadDict(QueryPayload("J-7", true, 30)),
              (Properties{{"Query", Properties{{"Job ID", "J-7"}}}}));
}

// Millisecond times are cut toward zero to whole seconds and printed in the local zone with no
// offset. An absent date is printed as time 0. For example, 999 ms gives 00:00:00 and 1500 ms
// gives 00:00:01.
TEST(QueryProperties, ListDatesAreWholeSecondsInTheLocalTimeZone) {
    struct Case {
        const char* zone;
        std::optional<std::int64_t> start;
        std::optional<std::int64_t> end;
        const char* startText;
        const char* endText;
    };
    const Case cases[] = {
        {"UTC0", std::nullopt, std::nullopt, "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
        {"IST-5:30", std::nullopt, std::nullopt, "1970-01-01 05:30:00", "1970-01-01 05:30:00"},
        {"UTC0", 999, 1500, "1970-01-01 00:00:00", "1970-01-01 00:00:01"},
        // Toward zero: 1.5 s before 1970 reads as one second before it.
        {"UTC0", -1500, -999, "1969-12-31 23:59:59", "1970-01-01 00:00:00"},
        {"PST8PDT", 1709251198750, 1709251198750 + 86'400'000, "2024-02-29 15:59:58", "2024-03-01 15:59:58"},
    };
    for (const Case& c : cases) {
        ScopedTimeZone tz(c.zone);
        const Properties block = queryBlockOf(listQueryPayloadDict(TransactionListPayload(20, 1, c.start, c.end)));
        EXPECT_EQ(block, (Properties{{"Start Date", c.startText}, {"End Date", c.endText}})) << c.zone;
    }
}

TEST(QueryProperties, AReplyShowsItsListOrReceiptsByItsKind) {
    using testsupport::decodedOrFail;
    using testsupport::responseOf;
    const auto transactions = decodedOrFail<TransactionListResponse>(responseOf("transaction-list-reply.json"));
    // A transaction list reply gives a list of the transaction UUIDs in reply order.
    EXPECT_EQ(queryBlockOf(queryResponseDict(transactions)),
              (Properties{{"Transaction UUIDs", PropertyList{"0b8e2f6c-1d3a-4c5e-9f70-000000000001",
                                                             "0b8e2f6c-1d3a-4c5e-9f70-000000000002",
                                                             "0b8e2f6c-1d3a-4c5e-9f70-000000000003"}}}));
    const auto reconciliations =
        decodedOrFail<ReconciliationListResponse>(responseOf("reconciliation-list-reply.json"));
    EXPECT_EQ(queryBlockOf(queryResponseDict(reconciliations)),
              (Properties{{"Reconciliation UUIDs", PropertyList{"6512bd43-d9ca-4f10-8e4b-000000000001",
                                                                "6512bd43-d9ca-4f10-8e4b-000000000002"}}}));

    // Without the list the entry is an empty text; with an empty one, an empty list.
    const auto noList =
        decodedOrFail<TransactionListResponse>(testsupport::without(responseOf("transaction-list-reply.json"), "/transactionList"));
    EXPECT_EQ(queryBlockOf(queryResponseDict(noList)), (Properties{{"Transaction UUIDs", ""}}));
    const auto emptyList = decodedOrFail<TransactionListResponse>(
        testsupport::edited(responseOf("transaction-list-reply.json"), "/transactionList/transactions", "[]"));
    EXPECT_EQ(queryBlockOf(queryResponseDict(emptyList)), (Properties{{"Transaction UUIDs", PropertyList{}}}));
    // A default list reply has no list, so its entry is an empty text.
    EXPECT_EQ(queryBlockOf(queryResponseDict(ReconciliationListResponse())), (Properties{{"Reconciliation UUIDs", ""}}));

    const auto transaction = decodedOrFail<TransactionQueryResponse>(responseOf("transaction-query-reply.json"));
    // A single-transaction reply's query block is the same dictionary that transactionReceiptDict
    // builds from it.
    EXPECT_EQ(queryBlockOf(queryResponseDict(transaction)), transactionReceiptDict(transaction));
    EXPECT_EQ(queryBlockOf(queryResponseDict(transaction)).count("Receipt 1"), 1u);

    const auto reconciliation =
        decodedOrFail<ReconciliationQueryResponse>(responseOf("reconciliation-query-reply.json"));
    EXPECT_EQ(queryBlockOf(queryResponseDict(reconciliation)), reconciliationReceiptDict(*reconciliation.receipt()));
    // A reconciliation query reply without a receipt gives an empty block.
    EXPECT_EQ(queryBlockOf(queryResponseDict(ReconciliationQueryResponse())), Properties{});
    // A purchase reply is not a query reply, so it also gives an empty "Query" block.
    EXPECT_EQ(queryBlockOf(queryResponseDict(decodedOrFail<PurchaseResponse>(responseOf("purchase-reply.json")))),
              Properties{});
}

}  // namespace
}  // namespace zelcora
