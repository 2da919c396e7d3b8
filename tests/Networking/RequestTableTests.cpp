// The table of waiting requests on its own: times are passed in, so every
// time-out is exact and nothing waits.

#include "Networking/RequestTable.hpp"

#include "Support/Answers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using TableAnswers = testsupport::Answers<ReplyResult>;

const TimePoint start = TimePoint(1h);

std::string outcomeOf(const TableAnswers& answers) {
    if (!answers.answered()) return "waiting";
    return answers.first() ? "reply:" + answers.first()->payload : answers.failure();
}

const std::string timedOut = "Request timed out. Reason: Processing time exceeded set timeout.";
ReplyResult timedOutReply() { return Failure{MessageTransportError::timedOut()}; }

TEST(RequestTable, RequestsTimeOutAtTheirOwnDeadlineEarliestFirst) {
    RequestTable table;
    std::vector<std::string> order;
    auto noting = [&order](std::string name) { return [&order, name](ReplyResult) { order.push_back(name); }; };
    table.add("late", OperationType::userInfo, noting("late"), start + 300ms);
    table.add("early", OperationType::userInfo, noting("early"), start + 100ms);
    table.add("same", OperationType::ping, noting("same"), start + 100ms);
    EXPECT_EQ(table.nextDeadline(), start + 100ms);

    table.expire(start + 99ms);
    EXPECT_TRUE(order.empty());
    table.expire(start + 100ms);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "same"}));
    EXPECT_EQ(table.nextDeadline(), start + 300ms);
    table.expire(start + 10s);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "same", "late"}));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.nextDeadline());
}

TEST(RequestTable, ANewRequestOfTheSameIdAndOperationReplacesItUnanswered) {
    RequestTable table;
    TableAnswers first, second;
    table.add("M", OperationType::purchase, first.handler(), start + 100ms, Waiting::job);
    table.registerEvent("M", OperationType::purchase, first.handler());
    table.add("M", OperationType::purchase, second.handler(), start + 500ms, Waiting::job);
    EXPECT_FALSE(table.eventHandler("M", OperationType::purchase))
        << "the new request has no event handler of the old one";
    EXPECT_EQ(table.size(), 1u);
    table.expire(start + 200ms);
    EXPECT_EQ(outcomeOf(first), "waiting");
    EXPECT_EQ(outcomeOf(second), "waiting");
    table.expire(start + 500ms);
    EXPECT_EQ(outcomeOf(first), "waiting");
    EXPECT_EQ(outcomeOf(second), timedOut);
}

// A job and its cancels under one id: each waits for its own reply with its
// own deadline, and a second cancel queues behind the first.
TEST(RequestTable, RequestsOfOtherOperationsWaitBesideOneAnotherUnderOneId) {
    RequestTable table;
    TableAnswers job, progress, cancel, secondCancel;
    table.add("M", OperationType::purchase, job.handler(), start + 1s, Waiting::job);
    table.registerEvent("M", OperationType::purchase, progress.handler());
    table.add("M", OperationType::cancel, cancel.handler(), start + 300ms, Waiting::cancel);
    table.add("M", OperationType::cancel, secondCancel.handler(), start + 2s, Waiting::cancel);
    EXPECT_EQ(table.size(), 3u);
    ASSERT_TRUE(table.eventHandler("M", OperationType::purchase)) << "the job's event handler stays with the job";

    // Each reply goes to the request of its operation, the oldest cancel first.
    table.take("M", OperationType::cancel)->requestHandler(Reply{OperationType::cancel, "first"});
    EXPECT_EQ(outcomeOf(cancel), "reply:first");
    table.expire(start + 1s);
    EXPECT_EQ(outcomeOf(job), timedOut);
    EXPECT_EQ(outcomeOf(secondCancel), "waiting");
    table.failInFlight("gone", std::nullopt);
    EXPECT_EQ(outcomeOf(secondCancel), "Failed to receive a response. Reason: gone");
    EXPECT_EQ(table.size(), 0u);
}

// Under a job's id only naming `cancel` sets a reply apart: it takes the
// oldest cancel and never the job; any other reply takes the job and never a
// cancel, and every progress event is the job's. Under an id of its own a
// request takes whatever comes.
TEST(RequestTable, WhatAReplyOrEventTakesByTheOperationItNames) {
    enum Setup { jobAndCancel, jobOnly, cancelOnly, lone };
    const struct {
        const char* name;
        std::optional<OperationType> operation;
        // What a reply takes in each setup, then what an event reaches with
        // the job and a cancel waiting, and with a lone request.
        const char* reply[4];
        const char* event[2];
    } cases[] = {
        {"the job's own", OperationType::purchase, {"job", "job", "nothing", "lone"}, {"job", "lone"}},
        {"another job's", OperationType::refund, {"job", "job", "nothing", "lone"}, {"job", "lone"}},
        {"a query's", OperationType::userInfo, {"job", "job", "nothing", "lone"}, {"job", "lone"}},
        {"the cancel's", OperationType::cancel, {"cancel", "nothing", "cancel", "lone"}, {"job", "lone"}},
        {"none", std::nullopt, {"job", "job", "nothing", "lone"}, {"job", "lone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string taken;
        const auto noting = [&taken](const char* who) { return [&taken, who](ReplyResult) { taken = who; }; };
        const auto tableFor = [&](Setup setup) {
            auto table = std::make_unique<RequestTable>();
            if (setup == lone) {
                table->add("M", OperationType::userInfo, noting("lone"), start + 1s);
                table->registerEvent("M", OperationType::userInfo, noting("lone"));
                return table;
            }
            if (setup != cancelOnly) {
                table->add("M", OperationType::purchase, noting("job"), start + 1s, Waiting::job);
                table->registerEvent("M", OperationType::purchase, noting("job"));
            }
            if (setup != jobOnly) table->add("M", OperationType::cancel, noting("cancel"), start + 1s, Waiting::cancel);
            return table;
        };
        for (Setup setup : {jobAndCancel, jobOnly, cancelOnly, lone}) {
            SCOPED_TRACE(setup);
            auto table = tableFor(setup);
            const std::size_t before = table->size();
            taken = "nothing";
            if (auto entry = table->take("M", c.operation)) entry->requestHandler(timedOutReply());
            EXPECT_EQ(taken, c.reply[setup]) << "the reply";
            EXPECT_EQ(table->size(), taken == "nothing" ? before : before - 1);
        }
        for (Setup setup : {jobAndCancel, lone}) {
            SCOPED_TRACE(setup);
            auto table = tableFor(setup);
            taken = "nothing";
            if (auto handler = table->eventHandler("M", c.operation)) handler(timedOutReply());
            EXPECT_EQ(taken, c.event[setup == lone ? 1 : 0]) << "the event";
        }
    }
}

// A cancel may watch for the replies under its id that no request takes,
// and hears them without ending its wait; only while it waits.
TEST(RequestTable, AWatchHearsOnlyRepliesThatNoRequestTakes) {
    RequestTable table;
    TableAnswers cancel, watch, secondWatch;
    table.add("M", OperationType::cancel, cancel.handler(), start + 1s, Waiting::cancel);
    table.registerWatch("M", OperationType::cancel, watch.handler());
    table.add("M", OperationType::cancel, nullptr, start + 2s, Waiting::cancel);
    table.registerWatch("M", OperationType::cancel, secondWatch.handler());
    EXPECT_FALSE(table.watcher("other"));
    ASSERT_TRUE(table.watcher("M"));
    table.watcher("M")(Reply{OperationType::purchase, "late"});
    EXPECT_EQ(outcomeOf(watch), "reply:late") << "the oldest cancel's watch hears it";
    EXPECT_EQ(outcomeOf(secondWatch), "waiting");
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(outcomeOf(cancel), "waiting");

    table.expire(start + 1s);
    EXPECT_EQ(outcomeOf(cancel), timedOut);
    table.watcher("M")(Reply{OperationType::refund, "later"});
    EXPECT_EQ(outcomeOf(secondWatch), "reply:later") << "the watch ends with its request";
    table.expire(start + 2s);
    EXPECT_FALSE(table.watcher("M"));
}

TEST(RequestTable, TakingARequestEndsItWithoutAnAnswer) {
    RequestTable table;
    TableAnswers answers;
    table.add("A", OperationType::userInfo, answers.handler(), start + 100ms);
    auto entry = table.take("A", OperationType::userInfo);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(table.take("A", OperationType::userInfo));
    table.expire(start + 1s);
    table.failInFlight("gone", std::nullopt);
    EXPECT_EQ(outcomeOf(answers), "waiting");
    entry->requestHandler(Reply{OperationType::userInfo, "payload"});
    EXPECT_EQ(outcomeOf(answers), "reply:payload");
}

TEST(RequestTable, FailingInFlightSparesPingsTheExemptedAndRequestsWithoutAnOperation) {
    RequestTable table;
    TableAnswers plain, ping, exempted, untitled;
    table.add("plain", OperationType::userInfo, plain.handler(), start + 1s);
    table.add("ping", OperationType::ping, ping.handler(), start + 1s);
    table.add("exempted", OperationType::forget, exempted.handler(), start + 1s);
    table.add("untitled", std::nullopt, untitled.handler(), start + 1s);
    table.failInFlight("Terminal is paused.", std::string("exempted"));
    EXPECT_EQ(outcomeOf(plain), "Failed to receive a response. Reason: Terminal is paused.");
    EXPECT_EQ(table.size(), 3u);
    table.expire(start + 1s);
    EXPECT_EQ(outcomeOf(ping), timedOut);
    EXPECT_EQ(outcomeOf(exempted), timedOut);
    EXPECT_EQ(outcomeOf(untitled), timedOut);
}

// A handler answered by the table may add, replace or end requests: what it
// starts is not part of the failure or the expiry that answered it.
TEST(RequestTable, AnsweredHandlersMayChangeTheTable) {
    RequestTable table;
    TableAnswers reissued, replacedByA, other;
    table.add("A", OperationType::userInfo,
              [&](ReplyResult) {
                  table.add("A", OperationType::userInfo, reissued.handler(), start + 2s);
                  table.add("B", OperationType::userInfo, replacedByA.handler(), start + 2s);
              },
              start + 1s);
    table.add("B", OperationType::userInfo, other.handler(), start + 1s);
    table.failInFlight("gone", std::nullopt);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(outcomeOf(reissued), "waiting");
    EXPECT_EQ(outcomeOf(replacedByA), "waiting");
    // B was either failed before A's handler ran, or replaced by it unanswered.
    EXPECT_LE(other.count(), 1u);

    table.expire(start + 2s);
    EXPECT_EQ(outcomeOf(reissued), timedOut);
    EXPECT_EQ(outcomeOf(replacedByA), timedOut);
}

// A bulk failure limited to a mark spares what was added after it, even when
// it replaced a request from before.
TEST(RequestTable, FailingUpToAMarkSparesTheRequestsAddedSince) {
    RequestTable table;
    TableAnswers before, replaced, after, replacement;
    table.add("before", OperationType::userInfo, before.handler(), start + 1s);
    table.add("replaced", OperationType::terminalList, replaced.handler(), start + 1s);
    const auto mark = table.mark();
    table.add("after", OperationType::authenticate, after.handler(), start + 1s);
    table.add("replaced", OperationType::terminalList, replacement.handler(), start + 1s);
    table.failInFlight("gone", std::nullopt, mark);
    EXPECT_EQ(outcomeOf(before), "Failed to receive a response. Reason: gone");
    EXPECT_EQ(outcomeOf(replaced), "waiting") << "replaced: it ends unanswered";
    EXPECT_EQ(outcomeOf(after), "waiting");
    EXPECT_EQ(outcomeOf(replacement), "waiting");
    EXPECT_EQ(table.size(), 2u);
}

// A request belongs to the login session its sender names, or else to the
// one current when it was added, and a session's failure reaches the
// requests in flight of that session and of the sessions it carries (however
// many logins deep), whenever they were added and whatever was added
// between, but a login's, a ping's and the exempted ones; every one is
// answered whatever a handler throws.
TEST(RequestTable, FailingASessionReachesItsOwnRequestsWheneverTheyWereAdded) {
    struct Row {
        const char* name;
        std::uint64_t session;  // current as the request is added
        std::optional<OperationType> operation;
        const char* id;
        bool fails;  // when session 7 fails, exempting "spared"
        std::optional<std::uint64_t> sender = std::nullopt;  // the session its sender names
    };
    const Row rows[] = {
        {"added before another session's", 7, OperationType::userInfo, "before", true},
        {"another session's", 8, OperationType::userInfo, "other", false},
        {"added after another session's", 7, OperationType::purchase, "after", true},
        {"a terminal connection", 7, OperationType::connectToTerminal, "connection", true},
        {"exempted", 7, OperationType::forget, "spared", false},
        {"another logout", 7, OperationType::forget, "logout", true},
        {"a login", 7, OperationType::authenticate, "login", false},
        {"a one-time password's verification", 7, OperationType::verify, "verify", false},
        {"a ping", 7, OperationType::ping, "ping", false},
        {"no operation", 7, std::nullopt, "untitled", false},
        {"no session's: none was set", 0, OperationType::userInfo, "none", false},
        {"of a session it carries", 6, OperationType::purchase, "carried", true},
        {"of one that a session it carries carries", 5, OperationType::userInfo, "deeper", true},
        {"of one that another session carries", 9, OperationType::userInfo, "elsewhere", false},
        {"its sender's, while another is current", 8, OperationType::purchase, "sender", true, 7},
        {"another sender's, while it is current", 7, OperationType::purchase, "other sender", false, 8},
    };
    RequestTable table;
    std::vector<TableAnswers> answers(std::size(rows));
    for (std::size_t n = 0; n < std::size(rows); ++n) {
        table.setSession(rows[n].session);
        // The first answer throws: the rest are still answered.
        auto record = answers[n].handler();
        table.add(rows[n].id, rows[n].operation,
                  [&, n, record](ReplyResult result) {
                      record(std::move(result));
                      if (n == 0) throw std::runtime_error("the application threw");
                  },
                  start + 1s, Waiting::alone, rows[n].sender);
    }
    table.carry(6, 7);
    table.carry(5, 6);
    table.carry(9, 8);
    EXPECT_EQ(table.session(), 7u);
    EXPECT_THROW(table.failSession("User has logged out. Case: Manual.", 7, {"spared"}), std::runtime_error);
    for (std::size_t n = 0; n < std::size(rows); ++n) {
        SCOPED_TRACE(rows[n].name);
        EXPECT_EQ(outcomeOf(answers[n]), rows[n].fails ? "Failed to receive a response. Reason: User has logged out. "
                                                         "Case: Manual."
                                                       : "waiting");
    }
    // What the session's failure left waits out its time.
    table.expire(start + 1s);
    for (std::size_t n = 0; n < std::size(rows); ++n) EXPECT_EQ(answers[n].count(), 1u) << rows[n].name;
}

TEST(RequestTable, EventHandlersAttachOnlyToAWaitingRequest) {
    RequestTable table;
    TableAnswers progress;
    table.registerEvent("A", OperationType::purchase, progress.handler());
    EXPECT_FALSE(table.eventHandler("A", OperationType::purchase));
    EXPECT_EQ(table.size(), 0u);
    table.add("A", OperationType::purchase, nullptr, start + 1s);
    table.registerEvent("A", OperationType::purchase, progress.handler());
    ASSERT_TRUE(table.eventHandler("A", OperationType::purchase));
    table.eventHandler("A", OperationType::purchase)(Reply{OperationType::purchase, "cardRead"});
    EXPECT_EQ(outcomeOf(progress), "reply:cardRead");
    // Expiry answers the request handler only, and an empty one is skipped.
    table.expire(start + 1s);
    EXPECT_EQ(progress.count(), 1u);
    EXPECT_EQ(table.size(), 0u);
}

TEST(RequestTable, TakingEverythingLeavesNothingToExpire) {
    RequestTable table;
    TableAnswers a, b;
    table.add("A", OperationType::userInfo, a.handler(), start + 1s);
    table.add("B", OperationType::ping, b.handler(), start + 2s);
    EXPECT_EQ(table.takeAll().size(), 2u);
    EXPECT_FALSE(table.nextDeadline());
    table.expire(start + 1h);
    EXPECT_EQ(a.count() + b.count(), 0u);
}

// Many requests under many ids, added, taken, replaced and timed out in a
// seeded random order, the table held against a plain model after every
// step: which request each reply takes, which time out and in what order,
// how many wait and when the next one is due. Ids come back again and again,
// so the table's store and index reuse what ended requests left.
TEST(RequestTable, ManyRequestsUnderReusedIdsKeepTheirOwnRepliesAndDeadlines) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    const OperationType operations[] = {OperationType::userInfo, OperationType::terminalList, OperationType::ping};

    // The model: the requests under each id, oldest first.
    struct Waiter {
        int name;
        OperationType operation;
        TimePoint deadline;
    };
    std::map<std::string, std::vector<Waiter>> model;
    std::vector<int> answered;  // the names of the requests whose handlers heard, in order
    RequestTable table;
    TimePoint now = start;
    int names = 0;

    const auto expectedNextDeadline = [&] {
        std::optional<TimePoint> next;
        for (const auto& [id, waiters] : model) {
            for (const Waiter& w : waiters) next = next ? std::min(*next, w.deadline) : w.deadline;
        }
        return next;
    };
    const auto modelSize = [&] {
        std::size_t size = 0;
        for (const auto& [id, waiters] : model) size += waiters.size();
        return size;
    };

    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::string id = "id-" + std::to_string(pick(300));
        const OperationType operation = operations[pick(3)];
        auto& waiters = model[id];
        const std::size_t kind = pick(10);
        if (kind < 5) {
            // A new request replaces one of its id and operation.
            const int name = ++names;
            const TimePoint deadline = now + std::chrono::milliseconds(1 + pick(5000));
            table.add(id, operation, [&answered, name](ReplyResult) { answered.push_back(name); }, deadline);
            std::erase_if(waiters, [&](const Waiter& w) { return w.operation == operation; });
            waiters.push_back({name, operation, deadline});
        } else if (kind < 8) {
            // A reply takes the oldest of its operation, else the newest.
            answered.clear();
            if (auto entry = table.take(id, operation)) entry->requestHandler(Reply{operation, ""});
            auto own = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.operation == operation; });
            if (own == waiters.end() && !waiters.empty()) own = std::prev(waiters.end());
            if (own == waiters.end()) {
                EXPECT_TRUE(answered.empty());
            } else {
                EXPECT_EQ(answered, std::vector<int>{own->name});
                waiters.erase(own);
            }
        } else {
            // Time passes: what is due times out, earliest first, the older
            // first at the same deadline.
            now += std::chrono::milliseconds(pick(400));
            std::vector<std::pair<TimePoint, int>> due;
            for (auto& [key, list] : model) {
                for (const Waiter& w : list) {
                    if (w.deadline <= now) due.emplace_back(w.deadline, w.name);
                }
                std::erase_if(list, [&](const Waiter& w) { return w.deadline <= now; });
            }
            std::sort(due.begin(), due.end());
            std::vector<int> expected;
            for (const auto& [deadline, name] : due) expected.push_back(name);
            answered.clear();
            table.expire(now);
            EXPECT_EQ(answered, expected);
        }
        ASSERT_EQ(table.size(), modelSize());
        ASSERT_EQ(table.nextDeadline(), expectedNextDeadline());
    }
}

}  // namespace
}  // namespace zelcora
