/*
 * Tests Uploader's bounds against a loopback HTTP server that runs on the test's own io_context.
 * The tests cover how many bytes the queue keeps, how large a request body may grow, and how the
 * final HTTP status decides whether a batch is delivered, retried or rejected. Each item declares
 * a byte size, which the queue counts, and builds JSON, which fills the body. The server records
 * each request body, and numbersIn reads back which items arrived. Nothing moves unless io is
 * served, so tests either poll with runUntil or shut the uploader down on another thread while
 * serving.
 */
#include "Logging/LoopbackHttpServer.hpp"
#include "Logging/UploadTestSupport.hpp"
#include "Logging/Uploader.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::runUntil;
namespace json = boost::json;

UploadPolicy uploaderTestPolicy() { return testsupport::quickUploadPolicy(100); }

UploadTarget uploaderTestTarget(const LoopbackHttpServer& server) {
    // The prefix and suffix wrap the items so each body parses as {"batch":[...]}, the shape
    // numbersIn expects.
    return {{false, "127.0.0.1", std::to_string(server.port()), "/batch"}, {}, "id", R"({"batch":[)", "]}"};
}

// An item whose JSON carries its number and `padding` more characters, and
// that says it holds `bytes`.
UploadItem numberedItem(int n, std::size_t bytes, std::size_t padding = 0) {
    // The declared bytes and the JSON length are set apart, so the queue limit and the body limit
    // can be tested separately.
    return {[n, padding] { return json::object{{"n", n}, {"pad", std::string(padding, 'p')}}; }, bytes};
}

std::vector<std::int64_t> numbersIn(const std::string& body) {
    const json::value batch = json::parse(body);
    std::vector<std::int64_t> numbers;
    // at() and as_array() throw on a body of any other shape, which fails the test instead of
    // returning wrong numbers.
    for (const auto& item : batch.at("batch").as_array()) numbers.push_back(item.at("n").as_int64());
    return numbers;
}

// Holds one server and one io_context shared by every uploader a test makes.
class UploaderBounds : public ::testing::Test {
protected:
    std::unique_ptr<Uploader> makeUploader(UploadPolicy policy) {
        return std::make_unique<Uploader>(uploaderTestTarget(server), policy);
    }

    // ASSERT inside a helper only leaves the helper, so a test continues after a failed shutdown
    // with whatever was delivered.
    void shutdownWhileServing(Uploader& uploader) {
        ASSERT_TRUE(testsupport::shutdownWhileServing(io, [&uploader] { uploader.shutdown(); }));
    }

    std::vector<std::int64_t> deliveredNumbers() const {
        std::vector<std::int64_t> numbers;
        // Concatenates the numbers in request order, so the expected vectors also check the
        // delivery order.
        for (const auto& request : server.requests()) {
            for (auto n : numbersIn(request.body)) numbers.push_back(n);
        }
        return numbers;
    }

    boost::asio::io_context io;
    // Declared after io because it is built from it, so io exists first and outlives the server.
    LoopbackHttpServer server{io};
};

TEST_F(UploaderBounds, QueueKeepsTheNewestItemsWithinItsBytes) {
    UploadPolicy policy = uploaderTestPolicy();
    policy.queueBytes = 1000;
    auto uploader = makeUploader(policy);
    // With 1000 bytes and items of 300, three fit. Items 3 and 4 each push out the oldest, leaving
    // 2, 3 and 4 with two dropped.
    for (int i = 0; i < 5; ++i) uploader->enqueue(numberedItem(i, 300));
    EXPECT_EQ(uploader->stats().droppedOverflow, 2u);

    // One that alone holds more than the whole queue may: nothing older stays, nor it.
    uploader->enqueue(numberedItem(5, 1001));
    // 2 earlier drops, plus the three queued items 2, 3 and 4, plus item 5 itself make 6.
    EXPECT_EQ(uploader->stats().droppedOverflow, 6u);
    for (int i = 6; i < 9; ++i) uploader->enqueue(numberedItem(i, 300));

    shutdownWhileServing(*uploader);
    EXPECT_EQ(deliveredNumbers(), (std::vector<std::int64_t>{6, 7, 8}));
    EXPECT_EQ(uploader->stats().delivered, 3u);
    // accepted counts all nine enqueue calls, including those later dropped.
    EXPECT_EQ(uploader->stats().accepted, 9u);
}

// Items of some 200 bytes as JSON: three fit in a body of 700, four do not.
constexpr std::size_t itemPadding = 150;
constexpr std::size_t smallBody = 700;

TEST_F(UploaderBounds, ABatchFullByBytesGoesAtOnce) {
    UploadPolicy policy = uploaderTestPolicy();
    policy.maxBodyBytes = smallBody;
    auto uploader = makeUploader(policy);
    // The batch size is 100, so the count alone would not send this batch. The body limit does.
    for (int i = 0; i < 3; ++i) uploader->enqueue(numberedItem(i, 250, itemPadding));

    // One request shows the three items went together as soon as the body was full.
    ASSERT_TRUE(runUntil(io, [&] { return uploader->stats().delivered == 3; }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_LE(server.requests()[0].body.size(), smallBody);
}

TEST_F(UploaderBounds, BodiesStayWithinTheirBytesAndAnItemNoBodyCanCarryIsDropped) {
    UploadPolicy policy = uploaderTestPolicy();
    policy.maxBodyBytes = smallBody;
    auto uploader = makeUploader(policy);
    for (int i = 0; i < 7; ++i) {
        uploader->enqueue(numberedItem(i, 250, itemPadding));
        // Item 100 is padded with 700 characters, so it alone exceeds a 700-byte body. It is
        // dropped as oversized instead of holding back the items queued around it.
        if (i == 3) uploader->enqueue(numberedItem(100, 250, smallBody));
    }
    shutdownWhileServing(*uploader);

    EXPECT_EQ(deliveredNumbers(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
    // Seven items at no more than three per body need at least three requests.
    EXPECT_GE(server.requests().size(), 3u);
    for (const auto& request : server.requests()) EXPECT_LE(request.body.size(), smallBody);
    const UploadStats stats = uploader->stats();
    EXPECT_EQ(stats.delivered, 7u);
    EXPECT_EQ(stats.droppedOversized, 1u);
    EXPECT_EQ(stats.droppedUndelivered, 0u);
}

// Only the final status decides what became of a batch; interim responses
// come first, and the body, whatever its size, does not count.
TEST_F(UploaderBounds, TheFinalStatusDecidesWhateverCameBeforeItOrAfterIt) {
    const std::string continue100 = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string earlyHints103 = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    const auto withBody = [](unsigned status, std::size_t size) {
        return "HTTP/1.1 " + std::to_string(status) + " Big\r\nContent-Length: " + std::to_string(size) +
               "\r\nConnection: close\r\n\r\n" + std::string(size, 'b');
    };
    struct Case {
        const char* name;
        std::vector<std::string> responses;  // then 200
        std::size_t requests;
        std::uint64_t delivered;
        std::uint64_t rejected;
    };
    // Each case scripts raw bytes for the first request, after which the server answers 200.
    // requests is how many requests the server saw.
    const Case cases[] = {
        {"100 then 503 is retried", {continue100 + LoopbackHttpServer::statusResponse(503)}, 2, 1, 0},
        {"103 then 200 is delivered once", {earlyHints103 + LoopbackHttpServer::statusResponse(200)}, 1, 1, 0},
        {"several interim then 200", {continue100 + earlyHints103 + continue100 + LoopbackHttpServer::statusResponse(200)},
         1, 1, 0},
        {"100 then 400 is refused", {continue100 + LoopbackHttpServer::statusResponse(400)}, 1, 0, 1},
        {"100 and then nothing is retried", {continue100}, 2, 1, 0},
        {"200 with a body far over any limit", {withBody(200, 4 * 1024 * 1024)}, 1, 1, 0},
        {"400 with a large body is refused", {withBody(400, 1024 * 1024)}, 1, 0, 1},
        {"200 with no body and no length", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"}, 1, 1, 0},
        {"no response at all is retried", {""}, 2, 1, 0},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer endpoint(io);
        endpoint.scriptRaw(c.responses);
        UploadPolicy policy = uploaderTestPolicy();
        // A batch size of 1 sends the single item at once.
        policy.batchSize = 1;
        // Bare brackets as prefix and suffix, since these bodies are never parsed.
        Uploader uploader({{false, "127.0.0.1", std::to_string(endpoint.port()), "/batch"}, {}, "id", "[", "]"}, policy);
        uploader.enqueue(numberedItem(0, 10));

        // Waits until the one item is settled in any of the three ways, then checks which one.
        ASSERT_TRUE(runUntil(io, [&] {
            const UploadStats stats = uploader.stats();
            return stats.delivered + stats.droppedRejected + stats.droppedUndelivered == 1;
        })) << c.name;
        const UploadStats stats = uploader.stats();
        EXPECT_EQ(endpoint.requests().size(), c.requests) << c.name;
        EXPECT_EQ(stats.delivered, c.delivered) << c.name;
        EXPECT_EQ(stats.droppedRejected, c.rejected) << c.name;
        // Every request after the first is a retry, so two requests mean one retry.
        EXPECT_EQ(stats.retries, c.requests - 1) << c.name;
    }
}

}  // namespace
}  // namespace zelcora
