#pragma once

// Delivers JSON items to one HTTP endpoint from a worker thread of its own,
// so that the callers never wait for the network: a queue bounded by count
// and by bytes (the oldest items go first when it overflows), uploads in
// batches bounded the same way, one request at a time, retries with growing
// pauses where the failure may pass, and a bounded final flush when it shuts
// down. Nothing is written to disk.

#include "Logging/HttpPost.hpp"
#include "Utilities/ProcessFork.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelcora {

struct UploadPolicy {
    std::size_t queueCapacity = 1000;
    // What the waiting items may hold together, by their own estimates.
    std::size_t queueBytes = 32 * 1024 * 1024;
    std::size_t batchSize = 50;                          // a full batch goes at once
    // One request's body, exactly; an item that no body can carry is dropped.
    // A batch is also full once its items' estimates reach it.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds flushInterval{10'000};     // a partial batch waits at most this long
    std::chrono::milliseconds requestTimeout{15'000};
    std::chrono::milliseconds firstRetryDelay{1'000};    // doubled after each failed attempt
    std::chrono::milliseconds longestRetryDelay{60'000};
    int maxAttempts = 5;                                 // per batch, the first one included
    std::chrono::milliseconds shutdownBudget{2'000};     // for the final flush
};

// Items counted by what became of them.
struct UploadStats {
    std::uint64_t accepted = 0;
    std::uint64_t delivered = 0;
    std::uint64_t droppedOverflow = 0;     // pushed out of a full queue
    std::uint64_t droppedOversized = 0;    // larger as JSON than any request may be
    std::uint64_t droppedRejected = 0;     // the service refused the batch for good
    std::uint64_t droppedUndelivered = 0;  // out of attempts, or still waiting at shutdown
    std::uint64_t retries = 0;             // repeated requests, not items
};

struct UploadTarget {
    HttpEndpoint endpoint;
    std::vector<HttpHeader> headers;
    // Each item gets a fresh unique id under this key when it joins a batch;
    // a repeated batch keeps its ids, so the service can tell it is a repeat.
    std::string idKey;
    // A request's body: this head, the batch's items as JSON separated by
    // commas, this tail.
    std::string bodyHead;
    std::string bodyTail;
};

struct UploadItem {
    // Builds the item's JSON on the worker thread, off the caller's path.
    std::function<boost::json::object()> build;
    // Roughly what it holds while it waits; counted against the queue's bytes.
    std::size_t bytes = 0;
};

class Uploader {
public:
    Uploader(UploadTarget target, UploadPolicy policy);
    ~Uploader();  // shuts down

    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Takes the item and returns at once; after shutdown the item is dropped.
    void enqueue(UploadItem item);

    // Sends what is queued within the policy's budget, then stops the worker.
    // Later calls do nothing.
    void shutdown();

    UploadStats stats() const;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

// What the two HTTP telemetry clients share: an uploader that the client's
// first set-up turns on, or leaves off for good. Safe to use from any thread.
//
// A forked child holds a copy of the uploader but not its worker thread: the
// thread, the items it was given and its connection stayed with the parent,
// and its lock may have been held there at the fork. The child leaves that
// uploader to the parent, untouched, and uploads its own items on one of its
// own, made at its first item.
class UploadingClient {
public:
    // Flushes within the policy's budget and stops; later items are dropped.
    // Destruction does the same.
    void shutdown();

    // Whether the set-up turned the client on.
    bool isEnabled() const;
    UploadStats stats() const;  // all zero while off

protected:
    UploadingClient() = default;
    ~UploadingClient() = default;

    // True for the first caller only, who then decides whether to turn it on.
    bool claim();
    void turnOn(UploadTarget target, const UploadPolicy& policy);
    // Dropped while off.
    void enqueue(UploadItem item);

private:
    // This process's uploader (with the lock held): one made in the process
    // this one was forked from is left to it, and, with `renew`, the child
    // makes one of its own, unless the client was shut down before.
    Uploader* ownUploader(bool renew);

    mutable ForkSafeMutex mutex_;
    bool claimed_ = false;
    bool shutDown_ = false;
    std::unique_ptr<Uploader> uploader_;  // set at most once in each process
    std::uint64_t uploaderForks_ = 0;     // forkCount() where uploader_ was made
    // What the set-up turned the uploader on with, for a forked child's own.
    std::unique_ptr<UploadTarget> target_;
    UploadPolicy policy_;
};

// Shuts a process-wide client down when the process exits: constructed once,
// right after the client, so that it runs after the static objects made
// later (which may still record) and before the TLS library's own clean-up.
class ShutdownAtExit {
public:
    explicit ShutdownAtExit(std::function<void()> shutdown);
    ~ShutdownAtExit();

    ShutdownAtExit(const ShutdownAtExit&) = delete;
    ShutdownAtExit& operator=(const ShutdownAtExit&) = delete;

private:
    std::function<void()> shutdown_;
};

}  // namespace zelcora
