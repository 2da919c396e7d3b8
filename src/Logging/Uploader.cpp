#include "Logging/Uploader.hpp"

#include "Utilities/JsonCoding.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace zelcora {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;

namespace {

// Network failures, time-outs, throttling and server faults may pass; any
// other refusal would only repeat.
bool mayPass(const HttpOutcome& outcome) {
    return outcome.error || outcome.status == 408 || outcome.status == 429 || outcome.status >= 500;
}

bool isSuccess(const HttpOutcome& outcome) { return !outcome.error && outcome.status >= 200 && outcome.status < 300; }

}  // namespace

class Uploader::Worker {
public:
    Worker(UploadTarget target, UploadPolicy policy)
        : target_(std::move(target)),
          policy_(policy),
          io_(1),
          work_(asio::make_work_guard(io_)),
          poster_(io_),
          flushTimer_(io_),
          retryTimer_(io_) {
        policy_.batchSize = std::max<std::size_t>(policy_.batchSize, 1);
        policy_.maxAttempts = std::max(policy_.maxAttempts, 1);
        asio::post(io_, [this] { scheduleFlush(); });
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Worker() { shutdown(); }

    void enqueue(UploadItem item) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                ++stats_.droppedUndelivered;
                return;
            }
            ++stats_.accepted;
            queue_.push_back(std::move(item));
            if (queue_.size() > policy_.queueCapacity) {
                queue_.pop_front();
                ++stats_.droppedOverflow;
            }
            if (queue_.size() >= policy_.batchSize && !wakePending_) wake = wakePending_ = true;
        }
        if (wake) asio::post(io_, [this] { pump(false); });
    }

    // A second caller waits for the first to finish: the destructor must not
    // tear the worker down while another thread still flushes it.
    void shutdown() {
        std::call_once(shutdownOnce_, [this] { stop(); });
    }

    UploadStats stats() const {
        std::lock_guard lock(mutex_);
        return stats_;
    }

private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        std::promise<void> drained;
        std::future<void> done = drained.get_future();
        asio::post(io_, [this, &drained] { beginFinalFlush(drained); });
        done.wait_for(policy_.shutdownBudget);
        io_.stop();
        thread_.join();

        // The worker has stopped: whatever it still held was not delivered.
        std::lock_guard lock(mutex_);
        stats_.droppedUndelivered += queue_.size() + (inFlight_ ? inFlight_->count : 0);
        queue_.clear();
        inFlight_.reset();
    }

    struct Batch {
        std::string body;
        std::size_t count = 0;
        int attempts = 0;
    };

    // ---- worker thread only below --------------------------------------

    void scheduleFlush() {
        flushTimer_.expires_after(policy_.flushInterval);
        flushTimer_.async_wait([this](error_code ec) {
            if (ec) return;
            pump(true);
            scheduleFlush();
        });
    }

    // Starts the next batch unless one is on its way: a full one, or with
    // `partial` whatever is queued.
    void pump(bool partial) {
        std::vector<UploadItem> items;
        {
            std::lock_guard lock(mutex_);
            wakePending_ = false;
            if (inFlight_ || (!partial && queue_.size() < policy_.batchSize)) return;
            const std::size_t count = std::min(policy_.batchSize, queue_.size());
            items.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                items.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (items.empty()) {
            if (drained_) std::exchange(drained_, nullptr)->set_value();
            return;
        }
        auto body = encode(items);
        if (!body) {
            // It has no JSON form, so the service could only refuse it.
            {
                std::lock_guard lock(mutex_);
                stats_.droppedRejected += items.size();
            }
            return pump(partial);
        }
        inFlight_ = Batch{std::move(*body), items.size(), 0};
        send();
    }

    // Numbers as the wire writes them (12.5, not 1.25E1); none when some
    // text is not UTF-8.
    std::optional<std::string> encode(std::vector<UploadItem>& items) {
        json::array batch;
        batch.reserve(items.size());
        for (UploadItem& item : items) {
            json::object object = item();
            object[target_.idKey] = boost::uuids::to_string(newId_());
            batch.emplace_back(std::move(object));
        }
        std::string body;
        coding::EncodeContext ctx;
        coding::writeJson(body, target_.wrapBatch(std::move(batch)), ctx);
        if (ctx.failed()) return std::nullopt;
        return body;
    }

    void send() {
        ++inFlight_->attempts;
        poster_.post(target_.endpoint, target_.headers, inFlight_->body, policy_.requestTimeout,
                     [this](HttpOutcome outcome) { onOutcome(outcome); });
    }

    void onOutcome(const HttpOutcome& outcome) {
        const std::size_t count = inFlight_->count;
        if (!isSuccess(outcome) && mayPass(outcome) && inFlight_->attempts < policy_.maxAttempts && !finalFlush_) {
            {
                std::lock_guard lock(mutex_);
                ++stats_.retries;
            }
            retryTimer_.expires_after(retryDelay(inFlight_->attempts));
            // Also runs, at once, when the final flush cancels the pause.
            retryTimer_.async_wait([this](error_code) { send(); });
            return;
        }
        inFlight_.reset();
        {
            std::lock_guard lock(mutex_);
            if (isSuccess(outcome)) stats_.delivered += count;
            else if (mayPass(outcome)) stats_.droppedUndelivered += count;
            else stats_.droppedRejected += count;
        }
        pump(finalFlush_);
    }

    std::chrono::milliseconds retryDelay(int attemptsMade) const {
        auto delay = policy_.firstRetryDelay;
        for (int i = 1; i < attemptsMade && delay < policy_.longestRetryDelay; ++i) delay *= 2;
        return std::min(delay, policy_.longestRetryDelay);
    }

    // Send what is left, one try per batch, and say when nothing is.
    void beginFinalFlush(std::promise<void>& drained) {
        finalFlush_ = true;
        drained_ = &drained;
        flushTimer_.cancel();
        if (inFlight_) retryTimer_.cancel();
        else pump(true);
    }

    UploadTarget target_;
    UploadPolicy policy_;

    mutable std::mutex mutex_;  // guards the four members below
    std::deque<UploadItem> queue_;
    bool wakePending_ = false;
    bool closed_ = false;
    UploadStats stats_;

    // The worker thread's own; shutdown() reads it only after the worker has stopped.
    std::optional<Batch> inFlight_;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    HttpPoster poster_;
    asio::steady_timer flushTimer_;
    asio::steady_timer retryTimer_;
    boost::uuids::random_generator newId_;
    bool finalFlush_ = false;
    std::promise<void>* drained_ = nullptr;
    std::once_flag shutdownOnce_;
    std::thread thread_;
};

Uploader::Uploader(UploadTarget target, UploadPolicy policy)
    : worker_(std::make_unique<Worker>(std::move(target), policy)) {}

Uploader::~Uploader() = default;

void Uploader::enqueue(UploadItem item) { worker_->enqueue(std::move(item)); }

void Uploader::shutdown() { worker_->shutdown(); }

UploadStats Uploader::stats() const { return worker_->stats(); }

bool UploadingClient::claim() {
    std::lock_guard lock(mutex_);
    return !std::exchange(claimed_, true);
}

void UploadingClient::turnOn(UploadTarget target, const UploadPolicy& policy) {
    std::lock_guard lock(mutex_);
    if (!uploader_) uploader_ = std::make_unique<Uploader>(std::move(target), policy);
}

void UploadingClient::enqueue(UploadItem item) {
    std::lock_guard lock(mutex_);
    if (uploader_) uploader_->enqueue(std::move(item));
}

void UploadingClient::shutdown() {
    Uploader* uploader;
    {
        std::lock_guard lock(mutex_);
        uploader = uploader_.get();
    }
    // Not under the lock: the flush may take its whole budget, and enqueue must not wait for it.
    if (uploader) uploader->shutdown();
}

bool UploadingClient::isEnabled() const {
    std::lock_guard lock(mutex_);
    return uploader_ != nullptr;
}

UploadStats UploadingClient::stats() const {
    std::lock_guard lock(mutex_);
    return uploader_ ? uploader_->stats() : UploadStats{};
}

ShutdownAtExit::ShutdownAtExit(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {
    // OpenSSL registers its exit clean-up on first use; make that happen now,
    // so that the clean-up is registered before this guard and runs after it.
    OPENSSL_init_ssl(0, nullptr);
}

ShutdownAtExit::~ShutdownAtExit() { shutdown_(); }

}  // namespace zelcora
