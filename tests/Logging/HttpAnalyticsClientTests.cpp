/*
 * Tests drive an HttpAnalyticsClient against a loopback HTTP server that shares the fixture's
 * io_context, checking batching, retries, drops, queue limits, a fork and shutdown. Each test
 * records events, then waits with runUntil on io until a stats counter or the server's request
 * count reaches a target, and reads the request bodies as JSON. Shutdown runs through
 * shutdownWhileServing so that the final flush has a server to reach. Settings tests check that
 * empty or refused configuration leaves the client off without new threads or descriptors, and a
 * TLS test checks that a self-signed certificate is refused.
 */
#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/LoopbackHttpServer.hpp"
#include "Logging/UploadTestSupport.hpp"
#include "Support/ForkedChild.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <set>
#include <thread>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::runUntil;
namespace json = boost::json;

constexpr const char* projectKey = "phc_testkey0123456789";

// The counts below rely on this policy sending three events per batch and making three attempts:
// seven events give two full batches plus one, and steady throttling gives three requests.
UploadPolicy quickPolicy() { return testsupport::quickUploadPolicy(3); }

// One field of every event in a batch's body.
std::vector<std::string> eventField(const std::string& body, const char* key) {
    // The body must be an object whose "batch" member is an array of objects, each holding key as
    // a string; at() throws otherwise, which fails the calling test.
    const json::value batch = json::parse(body);
    std::vector<std::string> values;
    for (const auto& event : batch.at("batch").as_array()) values.emplace_back(event.at(key).as_string());
    return values;
}

std::vector<std::string> eventNames(const std::string& body) { return eventField(body, "event"); }

class AnalyticsClientUpload : public ::testing::Test {
protected:
    // An empty address means the fixture's own server. Setup is called just once here, because a
    // client keeps only its first setup.
    std::unique_ptr<HttpAnalyticsClient> makeClient(UploadPolicy policy = quickPolicy(), std::string address = "") {
        auto client = std::make_unique<HttpAnalyticsClient>(policy);
        client->setup({projectKey, address.empty() ? server.address() : address});
        return client;
    }

    // The range is half-open: from 2 to 5 records e2, e3 and e4, each with property n set to its
    // index.
    static void recordNumbered(HttpAnalyticsClient& client, int from, int to) {
        // Built with append: g++ 12 misreports "literal" + std::string at -O2.
        for (int i = from; i < to; ++i) client.record(std::string("e").append(std::to_string(i)), Properties{{"n", i}});
    }

    // An ASSERT in a void helper only leaves the helper, so a failed shutdown is reported but the
    // calling test goes on.
    void shutdownWhileServing(HttpAnalyticsClient& client) {
        ASSERT_TRUE(testsupport::shutdownWhileServing(io, [&client] { client.shutdown(); }));
    }

    bool waitFor(const std::function<bool()>& condition) { return runUntil(io, condition); }

    // Declared before server, so the server is built after io and destroyed before it.
    boost::asio::io_context io;
    LoopbackHttpServer server{io};
};

// Batches hold three events, so e0..e2 and e3..e5 go out once full and e6 waits for the final
// flush at shutdown.
TEST_F(AnalyticsClientUpload, SendsFullBatchesAtOnceAndTheRestAtShutdown) {
    auto client = makeClient();
    recordNumbered(*client, 0, 7);

    // Waiting for both full batches first makes the third request the shutdown flush.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2; }));
    shutdownWhileServing(*client);

    const auto& requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> names;
    std::set<std::string> ids;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/batch");
        EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + projectKey);
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        for (auto& name : eventNames(request.body)) names.push_back(name);
        for (auto& id : eventField(request.body, "uuid")) ids.insert(id);
    }
    EXPECT_EQ(eventNames(requests[2].body).size(), 1u);
    EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));
    // Seven distinct uuids across all three requests show that each event got its own id.
    EXPECT_EQ(ids.size(), 7u);

    const auto first = json::parse(requests[0].body).at("batch").at(0);
    EXPECT_EQ(first.at("properties"), json::parse(R"({"n":0})"));
    EXPECT_TRUE(first.at("timestamp").is_string());

    const UploadStats stats = client->stats();
    EXPECT_EQ(stats.accepted, 7u);
    EXPECT_EQ(stats.delivered, 7u);
}

TEST_F(AnalyticsClientUpload, PartialBatchGoesAfterTheFlushInterval) {
    UploadPolicy policy = quickPolicy();
    // A 20 ms interval sends a single event, below the batch size, with no shutdown needed.
    policy.flushInterval = 20ms;
    // The address carries a path prefix, and the request target becomes that prefix followed by
    // "batch".
    auto client = makeClient(policy, server.address("/ingest/"));
    client->record("only", std::nullopt);

    ASSERT_TRUE(waitFor([&] { return client->stats().delivered == 1; }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/ingest/batch");
    // With std::nullopt as properties the event has no "properties" key at all.
    EXPECT_FALSE(json::parse(server.requests()[0].body).at("batch").at(0).as_object().contains("properties"));
}

// Amounts read as a person writes them, as they do on the wire to the device.
TEST_F(AnalyticsClientUpload, ABatchCarriesAmountsInPlainShortestDecimal) {
    // The three events fill one batch, so it is sent without waiting for an interval.
    auto client = makeClient();
    client->record("a", Properties{{"Amount", 12.5}});
    client->record("b", Properties{{"Amount", 99.99}, {"List", PropertyList{10.0, std::int64_t{7}}}});
    client->record("c", Properties{{"Nested", Properties{{"Amount", 0.1}}}});
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));

    const std::string& body = server.requests()[0].body;
    // 10.0 must be written as 10 and the integer 7 as 7, so the list reads [10,7].
    for (const char* written : {R"("Amount":12.5)", R"("Amount":99.99)", R"("List":[10,7])", R"("Amount":0.1})"}) {
        EXPECT_NE(body.find(written), std::string::npos) << written << " in " << body;
    }
    // Any capital E in the body fails this check, which catches exponent forms such as 1E-1.
    EXPECT_EQ(body.find("E"), std::string::npos) << body;
    const auto events = json::parse(body).at("batch").as_array();
    // The written 99.99 must also read back as the same double.
    EXPECT_EQ(events.at(1).at("properties").at("Amount").as_double(), 99.99);
    shutdownWhileServing(*client);
}

TEST_F(AnalyticsClientUpload, RetriesPassingFailuresWithTheSameEventIds) {
    // Each status gets a fresh server and client; the script answers the first request with that
    // status, and the retry then succeeds.
    for (unsigned status : {408u, 429u, 500u, 503u}) {
        LoopbackHttpServer flaky(io);
        flaky.script({status});
        auto client = makeClient(quickPolicy(), flaky.address());
        recordNumbered(*client, 0, 3);

        ASSERT_TRUE(waitFor([&] { return client->stats().delivered == 3; })) << status;
        ASSERT_EQ(flaky.requests().size(), 2u) << status;
        // The body, uuids included, is the same on the retry, so the service can drop a repeat.
        EXPECT_EQ(flaky.requests()[0].body, flaky.requests()[1].body) << status;
        EXPECT_EQ(client->stats().retries, 1u) << status;
    }
}

TEST_F(AnalyticsClientUpload, DropsABatchTheServiceRefusesAndCarriesOn) {
    // Each of these statuses drops the batch at once: droppedRejected reaches 3 with no retry.
    for (unsigned status : {400u, 401u, 403u, 404u, 413u}) {
        LoopbackHttpServer refusing(io);
        refusing.script({status});
        auto client = makeClient(quickPolicy(), refusing.address());
        recordNumbered(*client, 0, 3);
        ASSERT_TRUE(waitFor([&] { return client->stats().droppedRejected == 3; })) << status;

        // A later batch still goes out, so one refusal does not stop the client.
        recordNumbered(*client, 3, 6);
        ASSERT_TRUE(waitFor([&] { return client->stats().delivered == 3; })) << status;
        EXPECT_EQ(refusing.requests().size(), 2u) << status;
        EXPECT_EQ(client->stats().retries, 0u) << status;
    }
}

TEST_F(AnalyticsClientUpload, GivesUpOnRepeatedThrottlingAfterItsAttempts) {
    // Every request is answered with 429, so each attempt fails.
    server.defaultStatus = 429;
    auto client = makeClient();
    recordNumbered(*client, 0, 3);

    ASSERT_TRUE(waitFor([&] { return client->stats().droppedUndelivered == 3; }));
    EXPECT_EQ(server.requests().size(), 3u);  // maxAttempts
    // Three attempts mean two retries before the three events are dropped as undelivered.
    EXPECT_EQ(client->stats().retries, 2u);

    server.defaultStatus = 200;
    // With the server answering again, the same client delivers the next batch.
    recordNumbered(*client, 3, 6);
    ASSERT_TRUE(waitFor([&] { return client->stats().delivered == 3; }));
}

TEST_F(AnalyticsClientUpload, NothingListeningEndsInRetriesThenDrop) {
    // A port with nothing listening makes each connect fail, which counts like a passing failure:
    // retries first, then a drop.
    auto client = makeClient(quickPolicy(), "http://127.0.0.1:" + std::to_string(testsupport::unusedPort()));
    recordNumbered(*client, 0, 3);

    ASSERT_TRUE(waitFor([&] { return client->stats().droppedUndelivered == 3; }));
    EXPECT_EQ(client->stats().retries, 2u);
}

TEST_F(AnalyticsClientUpload, OverflowDropsTheOldestAndCountsThem) {
    UploadPolicy policy = quickPolicy();
    // With a batch size of 100 nothing is sent before shutdown, so the queue alone decides what
    // stays.
    policy.queueCapacity = 5;
    policy.batchSize = 100;
    auto client = makeClient(policy);
    recordNumbered(*client, 0, 8);
    // Checked right after record, with no wait: overflow is counted as events are recorded. Eight
    // events into room for five drop e0, e1 and e2.
    EXPECT_EQ(client->stats().droppedOverflow, 3u);

    shutdownWhileServing(*client);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(eventNames(server.requests()[0].body), (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7"}));
    EXPECT_EQ(client->stats().delivered, 5u);
}

// An event is charged for what it holds: here, a page of long ids.
TEST_F(AnalyticsClientUpload, OverflowCountsTheEventsBytes) {
    // Ten strings of 1000 characters each give a page whose footprint is over 10000 bytes.
    const Properties page{{"Transaction UUIDs", PropertyList(10, Property(std::string(1000, 'u')))}};
    ASSERT_GT(footprint(page), 10'000u);
    UploadPolicy policy = quickPolicy();
    policy.batchSize = 100;
    // Room for two pages plus 1000 bytes, less than a third page, so recording five pages drops
    // the three oldest and keeps page3 and page4.
    policy.queueBytes = 2 * footprint(page) + 1000;
    auto client = makeClient(policy);
    for (int i = 0; i < 5; ++i) client->record(std::string("page").append(std::to_string(i)), page);
    EXPECT_EQ(client->stats().droppedOverflow, 3u);

    shutdownWhileServing(*client);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(eventNames(server.requests()[0].body), (std::vector<std::string>{"page3", "page4"}));
}

TEST_F(AnalyticsClientUpload, FinalFlushSendsAPausedRetryAtOnce) {
    server.defaultStatus = 503;
    UploadPolicy policy = quickPolicy();
    // A one-hour delay holds the retry until shutdown.
    policy.firstRetryDelay = 1h;
    auto client = makeClient(policy);
    recordNumbered(*client, 0, 3);
    // One retry means the first attempt failed with 503 and the batch is now waiting.
    ASSERT_TRUE(waitFor([&] { return client->stats().retries == 1; }));

    server.defaultStatus = 200;
    shutdownWhileServing(*client);
    ASSERT_EQ(server.requests().size(), 2u);
    // The final flush sends the waiting batch at once, unchanged, and it is delivered.
    EXPECT_EQ(server.requests()[0].body, server.requests()[1].body);
    EXPECT_EQ(client->stats().delivered, 3u);
}

// A forked child holds a copy of the client but not its worker thread, whose
// queue, lock and connection stayed with the parent. The child's events go
// out on a worker of its own (its first event never waits on the parent's),
// the parent's waiting events are not sent twice, and the child's final flush
// ends within its budget.
TEST_F(AnalyticsClientUpload, AForkedChildUploadsItsOwnEventsOnAWorkerOfItsOwn) {
    auto client = makeClient();
    // A batch first, so that the parent's worker is at rest when the process
    // forks (the sanitizers' allocator is not safe to fork while another
    // thread allocates).
    recordNumbered(*client, 0, 3);
    ASSERT_TRUE(waitFor([&] { return client->stats().delivered == 3; }));
    recordNumbered(*client, 3, 5);  // less than a batch: they wait in the parent

    testsupport::ForkedChildOptions options;
    options.meanwhile = [this] { testsupport::runFor(io, 5ms); };  // the service answers the child
    const auto child = testsupport::runInForkedChild(
        [&client] {
            recordNumbered(*client, 10, 13);
            client->shutdown();
            const UploadStats stats = client->stats();
            return std::vector<std::string>{"accepted " + std::to_string(stats.accepted),
                                            "delivered " + std::to_string(stats.delivered)};
        },
        options);
    // The child's counts cover only e10..e12; the five events accepted before the fork are not
    // included.
    EXPECT_EQ(child, (std::optional<std::vector<std::string>>({"accepted 3", "delivered 3"})));

    shutdownWhileServing(*client);
    std::vector<std::vector<std::string>> batches;
    for (const auto& request : server.requests()) batches.push_back(eventNames(request.body));
    // The parent's e3 and e4 go out once, at its own shutdown, after the child's batch.
    EXPECT_EQ(batches,
              (std::vector<std::vector<std::string>>{{"e0", "e1", "e2"}, {"e10", "e11", "e12"}, {"e3", "e4"}}));
    EXPECT_EQ(client->stats().delivered, 5u);
}

TEST_F(AnalyticsClientUpload, RecordsFromManyThreadsAllArrive) {
    UploadPolicy policy = quickPolicy();
    // Four threads of 50 events fill twenty batches of ten.
    policy.batchSize = 10;
    auto client = makeClient(policy);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&client, t] { recordNumbered(*client, t * 50, t * 50 + 50); });
    for (auto& thread : threads) thread.join();

    ASSERT_TRUE(waitFor([&] { return client->stats().delivered == 200; }));
    std::set<std::string> names;
    for (const auto& request : server.requests()) {
        for (auto& name : eventNames(request.body)) names.insert(name);
    }
    // Two hundred distinct names show that every event from every thread arrived.
    EXPECT_EQ(names.size(), 200u);
}

TEST_F(AnalyticsClientUpload, UnansweredRequestTimesOut) {
    // The silent server takes requests but never answers.
    server.silent = true;
    UploadPolicy policy = quickPolicy();
    policy.requestTimeout = 50ms;
    // A 50 ms timeout and a single attempt give exactly one request, after which the batch is
    // dropped.
    policy.maxAttempts = 1;
    auto client = makeClient(policy);
    recordNumbered(*client, 0, 3);

    ASSERT_TRUE(waitFor([&] { return client->stats().droppedUndelivered == 3; }));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AnalyticsClientUpload, FinalFlushStopsWithinItsBudget) {
    server.silent = true;
    UploadPolicy policy = quickPolicy();
    // With a one-hour request timeout, only the shutdown budget can end the final flush.
    policy.requestTimeout = 1h;
    policy.shutdownBudget = 100ms;
    auto client = makeClient(policy);
    recordNumbered(*client, 0, 4);
    // The first three events are in a request that gets no answer; the fourth waits in the queue.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));

    shutdownWhileServing(*client);
    // All four events, the one in flight and the one queued, count as undelivered once the budget
    // runs out.
    EXPECT_EQ(client->stats().droppedUndelivered, 4u);

    // After shutdown, record is ignored, and accepted stays at 4.
    client->record("late", std::nullopt);
    EXPECT_EQ(client->stats().accepted, 4u);
}

// Counts directory entries; on Linux /proc/self/task lists threads and /proc/self/fd lists open
// descriptors. The iterator's own descriptor appears in every count taken this way, so the before
// and after counts can be compared.
std::size_t entriesIn(const char* directory) {
    const auto entries = std::filesystem::directory_iterator(directory);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(AnalyticsClientSettings, EmptyOrRefusedSettingsLeaveTheClientOff) {
    const std::string plainRemote = "http://203.0.113.5";
    struct Case {
        AnalyticsConfiguration configuration;
        bool noticed;
    };
    // The first three cases are incomplete and stay silent; a plain http remote and a key holding
    // a line break are refused with a printed notice.
    const Case cases[] = {
        {{"", ""}, false},
        {{projectKey, ""}, false},
        {{"", "https://analytics.example.com"}, false},
        {{projectKey, plainRemote}, true},
        {{"key\r\nX-Injected: 1", "https://analytics.example.com"}, true},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        // Taken before the client exists; the after counts are taken while it is still alive, so a
        // thread or descriptor opened by setup would show.
        const std::size_t threads = entriesIn("/proc/self/task");
        const std::size_t descriptors = entriesIn("/proc/self/fd");
        bool enabled = true;
        UploadStats stats;
        std::size_t threadsAfter = 0;
        std::size_t descriptorsAfter = 0;
        {
            // Scoped so that the client is destroyed before stdout is restored, and any output at
            // destruction is captured too.
            HttpAnalyticsClient client(quickPolicy());
            client.setup(c.configuration);
            client.record("dropped", Properties{{"k", "v"}});

            enabled = client.isEnabled();
            stats = client.stats();
            threadsAfter = entriesIn("/proc/self/task");
            descriptorsAfter = entriesIn("/proc/self/fd");
        }
        // Checked once stdout is back, so that failures show.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(enabled);
        EXPECT_EQ(stats.accepted, 0u);
        EXPECT_EQ(threadsAfter, threads);
        EXPECT_EQ(descriptorsAfter, descriptors);
        EXPECT_EQ(printed.empty(), !c.noticed) << printed;
        // The notice must name neither the remote nor the key.
        EXPECT_EQ(printed.find(plainRemote), std::string::npos);
        EXPECT_EQ(printed.find(projectKey), std::string::npos);
    }
}

TEST(AnalyticsClientSettings, OnlyTheFirstSetupCounts) {
    HttpAnalyticsClient client(quickPolicy());
    // The empty first setup turns the client off, and the second setup below is ignored.
    client.setup({"", ""});
    client.setup({projectKey, "https://analytics.example.com"});
    EXPECT_FALSE(client.isEnabled());
}

// A TLS server on loopback whose certificate nothing trusts.
class UntrustedTlsServer {
public:
    // Port 0 lets the system pick a free port. The certificate is self-signed (issuer set to
    // subject) with a new P-256 key, valid from a minute ago for an hour. Accepting starts at
    // once.
    explicit UntrustedTlsServer(boost::asio::io_context& io)
        : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        // The context keeps its own references to the certificate and key, so the frees below
        // leave it able to use them.
        SSL_CTX_use_certificate(context_.native_handle(), cert);
        SSL_CTX_use_PrivateKey(context_.native_handle(), key);
        X509_free(cert);
        EVP_PKEY_free(key);
        accept();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Both counters are updated by handshake handlers run on the io_context thread.
    int handshakes = 0;
    int refusedHandshakes = 0;

private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // The stream's shared_ptr, captured by the handshake handler, keeps it alive until the
    // handshake ends. Accepting is re-armed for each connection and stops at the first accept
    // error.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            auto stream = std::make_shared<Stream>(std::move(socket), context_);
            stream->async_handshake(Stream::server, [this, stream](boost::system::error_code ec) {
                ++(ec ? refusedHandshakes : handshakes);
            });
            accept();
        });
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
};

TEST(AnalyticsClientTls, RefusesACertificateThatIsNotTrusted) {
    boost::asio::io_context io;
    UntrustedTlsServer server(io);
    UploadPolicy policy = quickPolicy();
    // One attempt means one connection and one handshake.
    policy.maxAttempts = 1;
    HttpAnalyticsClient client(policy);
    client.setup({projectKey, "https://127.0.0.1:" + std::to_string(server.port())});
    for (int i = 0; i < 3; ++i) client.record("e", std::nullopt);

    ASSERT_TRUE(runUntil(io, [&] { return client.stats().droppedUndelivered == 3; }));
    // The client breaks off the handshake, so the server counts it as refused, and no handshake
    // ever succeeds.
    ASSERT_TRUE(runUntil(io, [&] { return server.refusedHandshakes == 1; }));
    EXPECT_EQ(server.handshakes, 0);
}

}  // namespace
}  // namespace zelcora
