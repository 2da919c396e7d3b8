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
          frameBytes_(target_.bodyHead.size() + target_.bodyTail.size()),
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
            queuedBytes_ += item.bytes;
            queue_.push_back(std::move(item));
            while (!queue_.empty() && (queue_.size() > policy_.queueCapacity || queuedBytes_ > policy_.queueBytes)) {
                queuedBytes_ -= queue_.front().bytes;
                queue_.pop_front();
                ++stats_.droppedOverflow;
            }
            if (holdsFullBatch() && !wakePending_) wake = wakePending_ = true;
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
        stats_.droppedUndelivered += queue_.size() + (inFlight_ ? inFlight_->count : 0) + (carried_ ? 1 : 0);
        queue_.clear();
        queuedBytes_ = 0;
        inFlight_.reset();
        carried_.reset();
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

    // With the lock held.
    bool holdsFullBatch() const {
        return queue_.size() >= policy_.batchSize || queuedBytes_ >= policy_.maxBodyBytes;
    }

    std::optional<UploadItem> takeOldest() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        UploadItem item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.bytes;
        return item;
    }

    // Starts the next batch unless one is on its way: a full one, or with
    // `partial` whatever is queued. Items become JSON one at a time, so that
    // the body never holds more than its bound; the first that does not fit
    // waits, as JSON, for the next batch.
    void pump(bool partial) {
        {
            std::lock_guard lock(mutex_);
            wakePending_ = false;
            if (inFlight_ || (!partial && !carried_ && !holdsFullBatch())) return;
        }
        Batch batch;
        batch.body = target_.bodyHead;
        if (carried_) add(batch, *std::exchange(carried_, std::nullopt));
        while (batch.count < policy_.batchSize) {
            std::optional<UploadItem> item = takeOldest();
            if (!item) break;
            std::optional<std::string> text = encode(*item);
            item.reset();
            if (!text || frameBytes_ + text->size() > policy_.maxBodyBytes) {
                // No JSON form, or too large for any request: the service could only refuse it.
                std::lock_guard lock(mutex_);
                ++(text ? stats_.droppedOversized : stats_.droppedRejected);
                continue;
            }
            if (batch.count > 0 && batch.body.size() + 1 + text->size() + target_.bodyTail.size() > policy_.maxBodyBytes) {
                carried_ = std::move(text);
                break;
            }
            add(batch, *text);
        }
        if (batch.count == 0) {
            if (drained_) std::exchange(drained_, nullptr)->set_value();
            return;
        }
        batch.body += target_.bodyTail;
        inFlight_ = std::move(batch);
        send();
    }

    static void add(Batch& batch, const std::string& text) {
        if (batch.count++ > 0) batch.body += ',';
        batch.body += text;
    }

    // Numbers as the wire writes them (12.5, not 1.25E1); none when some
    // text is not UTF-8.
    std::optional<std::string> encode(UploadItem& item) {
        json::value object = item.build();
        object.as_object()[target_.idKey] = boost::uuids::to_string(newId_());
        std::string text;
        coding::EncodeContext ctx;
        coding::writeJson(text, object, ctx);
        if (ctx.failed()) return std::nullopt;
        return text;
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
    std::size_t frameBytes_ = 0;  // the body's head and tail

    mutable std::mutex mutex_;  // guards the five members below
    std::deque<UploadItem> queue_;
    std::size_t queuedBytes_ = 0;  // the queued items' estimates
    bool wakePending_ = false;
    bool closed_ = false;
    UploadStats stats_;

    // The worker thread's own; shutdown() reads it only after the worker has stopped.
    std::optional<Batch> inFlight_;
    std::optional<std::string> carried_;  // an item's JSON that did not fit in the last batch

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
    if (target_) return;
    target_ = std::make_unique<UploadTarget>(std::move(target));
    policy_ = policy;
    uploader_ = std::make_unique<Uploader>(*target_, policy_);
    uploaderForks_ = forkCount();
}

Uploader* UploadingClient::ownUploader(bool renew) {
    if (uploaderForks_ != forkCount()) {
        if (uploader_) leaveToParent(std::shared_ptr<Uploader>(std::move(uploader_)));
        if (renew && target_ && !shutDown_) {
            uploader_ = std::make_unique<Uploader>(*target_, policy_);
            uploaderForks_ = forkCount();
        }
    }
    return uploader_.get();
}

void UploadingClient::enqueue(UploadItem item) {
    std::lock_guard lock(mutex_);
    if (Uploader* uploader = ownUploader(true)) uploader->enqueue(std::move(item));
}

void UploadingClient::shutdown() {
    Uploader* uploader;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        uploader = ownUploader(false);
    }
    // Not under the lock: the flush may take its whole budget, and enqueue must not wait for it.
    if (uploader) uploader->shutdown();
}

bool UploadingClient::isEnabled() const {
    std::lock_guard lock(mutex_);
    return target_ != nullptr;
}

UploadStats UploadingClient::stats() const {
    std::lock_guard lock(mutex_);
    // Only this process's own: the parent's uploader is not asked in a child.
    return uploader_ && uploaderForks_ == forkCount() ? uploader_->stats() : UploadStats{};
}

ShutdownAtExit::ShutdownAtExit(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {
    // OpenSSL registers its exit clean-up on first use; make that happen now,
    // so that the clean-up is registered before this guard and runs after it.
    OPENSSL_init_ssl(0, nullptr);
}

ShutdownAtExit::~ShutdownAtExit() { shutdown_(); }

}  // namespace zelcora
