#pragma once

// A terminal on a scripted connection for the job tests: the frames the job
// writes, replies and progress events delivered by frame index, a hand-moved
// clock, and the analytics events on one timeline with the test's own notes
// ("handler", "status:Processing", "event:reading").

#include "Authentication/AccountsTestSupport.hpp"
#include "Authentication/ScriptedDevice.hpp"
#include "Support/Answers.hpp"
#include "Support/RecordFixtures.hpp"

#include <zelcora/ZelcoraJob.hpp>
#include <zelcora/ZelcoraTerminal.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testsupport {

using PurchaseJob = ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;
using ReconciliationJob = ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>;

template <class Job>
using StartAnswers = Answers<typename Job::StartResult>;
using CancelAnswers = Answers<PurchaseJob::CancelResult>;

inline constexpr double jobTimeout = 5.0;

// An approved purchase's reply as the device sends it.
inline std::string approvedPurchase() { return fixtureText("purchase-reply.json"); }
inline constexpr const char* acknowledgedCancel = R"({"status":"success","response":{"jobID":"JOB-1"}})";

class ScriptedJobTest : public ::testing::Test, protected ScriptedDevice {
protected:
    void SetUp() override {
        // The terminal's subscription takes effect here.
        drain();
        timeline.clear();
    }
    void TearDown() override {
        terminal.reset();
        net.reset();
        drain();
    }

    std::shared_ptr<PurchaseJob> purchase(double amount = 12.5) {
        return terminal->purchase("JOB-1", "INV-1", amount, true, false, true, 60, jobTimeout);
    }

    // Notes each status the job takes on the timeline.
    template <class Job>
    void watch(Job& job) {
        job.onStatusChange = [lines = timeline.sharedLines()](JobStatus status) {
            lines->push_back("status:" + std::string(rawValue(status)));
        };
    }
    // Notes each progress report on the timeline.
    template <class Job>
    void watchProgress(Job& job) {
        job.onEvent = [lines = timeline.sharedLines()](ReadingProgress progress) {
            if (progress) {
                lines->push_back("event:" + std::string(rawValue(*progress)));
            } else {
                lines->push_back(progress.error().kind() == ReadingError::Kind::general ? "event:error"
                                                                                        : "event:transport");
            }
        };
    }

    // A progress event under the n-th frame's id; without a word, an event
    // that carries no payload.
    void progress(std::size_t n, std::optional<std::string> word, const std::string& operation = "purchase") {
        clients.frame(replyFrame(clients.writtenId(n), operation, std::move(word), std::string("event")));
    }
    void elapse(double seconds) {
        clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
    }
    std::string header(std::size_t n, const char* key) {
        const auto frame = sent(n);
        const auto* value = frame.at("header").as_object().if_contains(key);
        return value ? boost::json::serialize(*value) : "(absent)";
    }
    // The payload as the job wrote it (it is the frame's last member).
    std::string payload(std::size_t n) {
        const std::string& frame = clients.last().written.at(n);
        const auto start = frame.find(R"("payload":)");
        return start == std::string::npos ? "(absent)" : frame.substr(start + 10, frame.size() - start - 11);
    }

    Timeline timeline;
    std::shared_ptr<ZelcoraTerminal> terminal = ZelcoraTerminal::create("terminal-1", "user-1", net);
};

}  // namespace zelcora::testsupport
