// A broken or hostile device against the SDK's real connection: frames over
// every limit, floods, broken frames and broken upgrades. Whatever it sends,
// the phone fails what it must cleanly, never hangs, holds memory bounded by
// the limits (counted by the test binary's heap counter, not by time), and
// prints no secret and no line longer than the console's bound.

#include "Networking/RawDevice.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Support/HeapCounter.hpp"
#include "Support/RunQueue.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/ScopedPhoneFacts.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>
#include <zelcora/ZelcoraUser.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

// Names of their own: test files are compiled in batches.
namespace zelcora::hostiledevice {
namespace {

using namespace std::chrono_literals;
using testsupport::RawDevice;
namespace bj = boost::json;

const std::string secretToken = "tok-7Hq2-SECRET";
const std::string secretMobile = "+966511112222";
const std::string cardNumber = "4406471234560012";
// What must never show on the console: the secrets, and a card number's
// digits before its last four.
const std::vector<std::string> secrets = {secretToken, "SECRET", secretMobile, "511112222", "440647123456"};

// Every console line as it is printed, kept only as far as the checks need:
// the longest length, the lines that show a secret, how many lines hold each
// text asked about, and the last few lines for a failure's message.
class ConsoleWatch {
public:
    explicit ConsoleWatch(std::vector<std::string> counted = {}) {
        for (auto& text : counted) state_->counts[std::move(text)] = 0;
        setDebugSink([state = state_](std::string_view line) { state->see(line); });
    }
    ~ConsoleWatch() { setDebugSink({}); }
    ConsoleWatch(const ConsoleWatch&) = delete;
    ConsoleWatch& operator=(const ConsoleWatch&) = delete;

    // Counts from now on the lines that hold `text`.
    void watch(std::string text) { state_->counts[std::move(text)] = 0; }
    std::size_t longest() const { return state_->longest; }
    const std::vector<std::string>& leaks() const { return state_->leaks; }
    std::size_t count(const std::string& text) const { return state_->counts.at(text); }
    std::string recent() const {
        std::string text;
        for (const auto& line : state_->recent) text += line.substr(0, 300) + "\n";
        return text;
    }

private:
    struct State {
        std::size_t longest = 0;
        std::vector<std::string> leaks;
        std::map<std::string, std::size_t> counts;
        std::deque<std::string> recent;

        void see(std::string_view line) {
            longest = std::max(longest, line.size());
            for (const auto& secret : secrets) {
                if (line.find(secret) != std::string_view::npos && leaks.size() < 10) leaks.emplace_back(line);
            }
            for (auto& [text, n] : counts) n += line.find(text) != std::string_view::npos ? 1 : 0;
            recent.emplace_back(line.substr(0, 300));
            if (recent.size() > 20) recent.pop_front();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return testsupport::runUntil(mainQueue(), done, limit);
}

void drain() {
    mainQueue().restart();
    mainQueue().poll();
}

// Every answer a request received.
struct Answers {
    std::shared_ptr<std::vector<ZelcoraNetwork::ReplyResult>> results =
        std::make_shared<std::vector<ZelcoraNetwork::ReplyResult>>();
    ZelcoraNetwork::ReplyHandler handler() {
        return [r = results](ZelcoraNetwork::ReplyResult result) { r->push_back(std::move(result)); };
    }
    std::size_t count() const { return results->size(); }
    const ZelcoraNetwork::ReplyResult& first() const { return results->at(0); }
    std::string describe() const {
        if (results->empty()) return "no answer";
        return first() ? "payload " + first().value().payload.substr(0, 80) : "failure " + first().error().description();
    }
};

std::string header(const std::string& id, const std::string& operation = "userInfo") {
    return R"({"id":")" + id + R"(","type":"request","operation":")" + operation + R"("})";
}

// The device's reply to `id`, its payload a JSON string holding `payload`.
std::string reply(const std::string& id, const std::string& payload) {
    return R"({"header":)" + header(id) + R"(,"payload":)" + bj::serialize(bj::value(payload)) + "}";
}

// The size of a message made of `head`, whole repeats of `item` and `tail`,
// at most `about` bytes.
std::size_t wholeRepeats(const std::string& head, const std::string& item, const std::string& tail, std::size_t about) {
    return head.size() + tail.size() + (about - head.size() - tail.size()) / item.size() * item.size();
}

// A phone connected to a raw device, with the authentication object that
// answers the device's pings.
struct Phone {
    RawDevice device;
    std::shared_ptr<ZelcoraNetwork> network = ZelcoraNetwork::create(device.address(), device.port());
    std::shared_ptr<ZelcoraAuthentication> auth = ZelcoraAuthentication::create(network);

    ~Phone() {
        auth.reset();
        network.reset();
        drain();
    }

    // The outcome of a connection attempt, or none when it never came.
    std::optional<bool> connect(double timeout = 5.0) {
        std::optional<bool> outcome;
        network->connect(timeout, [&outcome](bool ok) { outcome = ok; });
        runUntil([&] { return outcome.has_value(); });
        return outcome;
    }

    // Sends a request; returns its id once the device has read it.
    std::string request(Answers& answers, double timeout = 10.0) {
        const std::size_t before = device.received().size();
        NetworkMessage<GeneralPayload> message(OperationType::userInfo, AuthInfo{secretToken}, GeneralPayload{true, 30});
        network->request(message, timeout, answers.handler());
        runUntil([&] { return device.received().size() > before; });
        return *message.header->id;
    }
};

class HostileDevice : public ::testing::Test {
protected:
    void SetUp() override {
        drain();
        ASSERT_EQ(phone.connect(), std::optional<bool>(true));
    }
    void TearDown() override {
        EXPECT_LE(console.longest(), maxDebugLineLength);
        EXPECT_TRUE(console.leaks().empty()) << console.leaks().front();
    }

    ConsoleWatch console{{"Data received: ", "more than the limit", "text: ", "Failed to decode"}};
    Phone phone;
};

// ---- the faults found by trying -------------------------------------------------

TEST_F(HostileDevice, AFrameOverTheLimitCostsLittleAndTheSessionGoesOn) {
    Answers answers;
    const std::string id = phone.request(answers);
    testsupport::HeapPeak peak;
    // 16 MiB of small values under a key no record reads, answering the
    // request if it were read.
    phone.device.sendLargeMessage(RawDevice::binary, R"({"header":)" + header(id) + R"(,"payload":"{}","unknown":[)",
                                  "0,", "0]}", 16 << 20);
    phone.device.sendFrame(RawDevice::binary, reply(id, R"({"status":"success"})"));
    ASSERT_TRUE(runUntil([&] { return answers.count() > 0; })) << console.recent();
    EXPECT_EQ(answers.first().value().payload, R"({"status":"success"})");
    EXPECT_EQ(console.count("more than the limit"), 1u);
    EXPECT_LE(peak.bytes(), 2 * maxIncomingMessageSize) << peak.bytes();
}

TEST_F(HostileDevice, AFrameOfSmallValuesWithinTheLimitIsDroppedInBoundedMemory) {
    Answers answers;
    const std::string id = phone.request(answers);
    const std::string head = R"({"header":)" + header(id) + R"(,"payload":"{}","unknown":[)";
    const std::size_t size = wholeRepeats(head, "0,", "0]}", maxIncomingMessageSize);
    testsupport::HeapPeak peak;
    phone.device.sendLargeMessage(RawDevice::binary, head, "0,", "0]}", size);
    phone.device.sendFrame(RawDevice::binary, reply(id, R"({"status":"success"})"));
    ASSERT_TRUE(runUntil([&] { return answers.count() > 0; })) << console.recent();
    EXPECT_EQ(answers.first().value().payload, R"({"status":"success"})");
    EXPECT_EQ(console.count("Failed to decode"), 1u) << console.recent();
    // The frame itself and what decoding may take.
    EXPECT_LE(peak.bytes(), size + coding::decodingMemoryLimit);
}

TEST_F(HostileDevice, LargeFramesPrintOnlyTheirHeadAndSize) {
    Answers answers;
    const std::string id = phone.request(answers);
    // A reply that holds secrets far past the head, and frames of control bytes.
    const std::string head = R"({"header":)" + header(id) + R"(,"payload":"{\"status\":\"success\",\"response\":{\"notes\":[)";
    const std::string entry = R"(\"\\u0001\",{\"mobile\":\")" + secretMobile + R"(\"},)";
    const std::string tail = R"(0]}}"})";
    const std::size_t size = wholeRepeats(head, entry, tail, 3 << 20);
    testsupport::HeapPeak peak;
    phone.device.sendLargeMessage(RawDevice::binary, head, entry, tail, size);
    phone.device.sendLargeMessage(RawDevice::binary, "", std::string(1, '\x01'), "", size);
    phone.device.sendLargeMessage(RawDevice::text, "", std::string(1, '\x01'), "", size);
    ASSERT_TRUE(runUntil([&] { return answers.count() > 0 && console.count("text: ") == 1; })) << console.recent();
    ASSERT_TRUE(answers.first()) << answers.describe();
    EXPECT_TRUE(answers.first().value().payload.starts_with(R"({"status":"success","response":{"notes":["\u0001",{"mobile":")"));
    EXPECT_EQ(console.count("Data received: "), 2u);
    // The frame, the payload handed over, and decoding the frame.
    EXPECT_LE(peak.bytes(), 2 * size + coding::decodingMemoryLimit) << peak.bytes();
}

TEST_F(HostileDevice, EscapedKeysAndQuotesShowNoSecretYetMeanWhatTheySay) {
    const std::string profile = R"({"name":"Sara","mobile":")" + secretMobile + R"(","email":"sara@example.com"})";
    const std::string plain = R"({"status":"success","response":{"user\u0054oken":")" + secretToken + R"(","userInfo":)" +
                              profile + "}}";
    // The same envelope with its quotes spelled \u0022 in the frame.
    std::string unicodeQuotes;
    for (const char c : plain) unicodeQuotes += c == '"' ? std::string(R"(\u0022)") : c == '\\' ? std::string(R"(\\)") : std::string(1, c);
    const std::vector<std::string> payloads = {bj::serialize(bj::value(plain)), '"' + unicodeQuotes + '"'};

    for (const std::string& payload : payloads) {
        auto auth = ZelcoraAuthentication::create(phone.network);
        drain();
        auto lastId = [&] {
            return std::string(bj::parse(phone.device.received().back().payload).at("header").at("id").as_string());
        };
        std::size_t sent = phone.device.received().size();
        bool loggedIn = false;
        auth->authenticate(LoginMethod::mobile(secretMobile), true, 30, 5.0, [&](auto) { loggedIn = true; });
        ASSERT_TRUE(runUntil([&] { return phone.device.received().size() > sent; }));
        phone.device.sendFrame(RawDevice::binary, reply(lastId(), R"({"status":"success"})"));
        ASSERT_TRUE(runUntil([&] { return loggedIn; }));

        std::optional<AuthResult<std::shared_ptr<ZelcoraUser>>> verified;
        sent = phone.device.received().size();
        auth->verify("482913", true, 30, 5.0, [&](auto result) { verified = std::move(result); });
        ASSERT_TRUE(runUntil([&] { return phone.device.received().size() > sent; }));
        phone.device.sendFrame(RawDevice::binary,
                               R"({"header":)" + header(lastId(), "verify") + R"(,"payload":)" + payload + "}");
        ASSERT_TRUE(runUntil([&] { return verified.has_value(); }));
        // Decoded as what it means: the user's token.
        ASSERT_TRUE(*verified) << payload;
        EXPECT_EQ((**verified)->token(), secretToken);
    }
    EXPECT_GE(console.count("Data received: "), 4u);
}

TEST_F(HostileDevice, APingFloodWhileTheDeviceReadsNothingLeavesMemoryFlat) {
    // Every ping makes a pong that carries the phone's metadata; a long
    // address makes each pong 16 KiB, so that a few thousand of them would
    // fill more than the sockets' own buffers can take.
    ScopedPhoneFacts facts(std::string(16 * 1024, '1'));
    std::size_t pings = 0;
    phone.network->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::ping}, "flood",
                                            [&pings](auto&&...) { ++pings; });
    drain();
    phone.device.stopReading();
    constexpr std::size_t count = 2000;
    testsupport::HeapPeak peak;
    phone.device.sendRepeated(RawDevice::frame(RawDevice::binary, R"({"header":)" + header("P", "ping") + "}"), count);
    ASSERT_TRUE(runUntil([&] { return pings == count; }, 60s)) << pings;
    // One pong waiting, one being written, and the pong being made.
    EXPECT_LE(peak.bytes(), 256u * 1024);
}

TEST_F(HostileDevice, ARequestThatWouldPassTheQueueBoundFailsToBeSent) {
    ScopedPhoneFacts facts(std::string(16 * 1024, '1'));  // 16 KiB requests
    phone.device.stopReading();
    testsupport::HeapPeak peak;
    std::vector<Answers> requests;
    std::size_t requestSize = 0;
    for (int i = 0; i < 10000 && (requests.empty() || requests.back().count() == 0); ++i) {
        NetworkMessage<GeneralPayload> message(OperationType::userInfo, AuthInfo{secretToken}, GeneralPayload{true, 30});
        requestSize = coding::encoded(message).value().size();
        phone.network->request(message, 30.0, requests.emplace_back().handler());
        mainQueue().restart();
        mainQueue().poll();
    }
    ASSERT_EQ(requests.back().count(), 1u);
    // The figures, and no cause: what waits is for the client's own table.
    const std::string refusal = requests.back().first().error().description();
    EXPECT_EQ(refusal.rfind("Failed to send the request. Reason: Too much is waiting to be sent: ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("bytes wait to be written, and the request's " + std::to_string(requestSize) +
                           " bytes would pass the limit of 2097152 bytes."),
              std::string::npos)
        << refusal;
    // Those before it are still waiting, written or queued.
    EXPECT_EQ(requests.front().count(), 0u);
    EXPECT_EQ(phone.network->pendingRequestCount(), requests.size() - 1);
    // The queue, and a little for each request waiting.
    EXPECT_LE(peak.bytes(), maxQueuedBytes + requests.size() * 1024) << requests.size() << " requests";
}

// ---- the bound on what waits to be written, at the client itself -------------

std::string_view outcomeName(WriteOutcome::Kind outcome) {
    switch (outcome) {
        case WriteOutcome::Kind::queued: return "queued";
        case WriteOutcome::Kind::tooLarge: return "tooLarge";
        case WriteOutcome::Kind::queueFull: return "queueFull";
    }
    return "unknown";
}

struct QueueBoundCase {
    std::string name;
    bool deviceReads;
    std::size_t frameSize;
    std::size_t framesPerTurn;  // written before the main queue runs again
    WriteOutcome::Kind expected;  // what the last frame written meets
};

TEST(HostileDeviceQueueBound, AFrameTooLargeAloneIsToldApartFromAQueueTheDeviceLeftFull) {
    const std::vector<QueueBoundCase> cases = {
        {"a frame as large as the bound", true, maxQueuedBytes, 1, WriteOutcome::Kind::queued},
        {"a frame one byte larger than the bound", true, maxQueuedBytes + 1, 1, WriteOutcome::Kind::tooLarge},
        {"frames to a device that reads nothing", false, 64 * 1024, 1, WriteOutcome::Kind::queueFull},
        // What was handed over in the same turn waits too, however fast the
        // device reads; once it is written, the same frame goes.
        {"two frames of 1.2 MB in one turn to a device that reads", true, 1'200'000, 2,
         WriteOutcome::Kind::queueFull},
    };
    for (const QueueBoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        auto client = testsupport::connectedClient(device);
        ASSERT_TRUE(client);
        if (!c.deviceReads) device.stopReading();

        const std::string frame(c.frameSize, 'x');
        testsupport::HeapPeak peak;
        // Frames until one is refused; to a device that reads, one turn's.
        std::size_t accepted = 0, written = 0;
        WriteOutcome last;
        for (int turn = 0; turn < 1000 && last.kind == WriteOutcome::Kind::queued; ++turn) {
            for (std::size_t n = 0; n < c.framesPerTurn && last.kind == WriteOutcome::Kind::queued; ++n) {
                last = client->write(TextFrame(frame), [&written] { ++written; }, FrameKind::message);
                if (last.kind == WriteOutcome::Kind::queued) ++accepted;
            }
            if (c.deviceReads) break;
            drain();
        }
        EXPECT_EQ(outcomeName(last.kind), outcomeName(c.expected)) << accepted << " frames taken";
        if (last.kind != c.expected) continue;
        switch (c.expected) {
            case WriteOutcome::Kind::queued: {
                // The client sends a large message in fragments.
                const auto receivedBytes = [&device] {
                    std::size_t bytes = 0;
                    for (const auto& frame : device.received()) bytes += frame.payload.size();
                    return bytes;
                };
                EXPECT_TRUE(runUntil([&] { return receivedBytes() >= c.frameSize; }));
                EXPECT_EQ(receivedBytes(), c.frameSize);
                break;
            }
            case WriteOutcome::Kind::tooLarge:
                // Nothing of it went out, and the session goes on.
                EXPECT_EQ(outcomeName(client->write(TextFrame("after"), nullptr, FrameKind::message).kind), "queued");
                ASSERT_TRUE(runUntil([&] { return !device.received().empty(); }));
                EXPECT_EQ(device.received().front().payload, "after");
                break;
            case WriteOutcome::Kind::queueFull:
                // Refused once the whole bound waited, and no more held than
                // the bound: each frame is kept as its bytes, once.
                EXPECT_GT((accepted + 1) * c.frameSize, maxQueuedBytes);
                EXPECT_LE(peak.bytes(), maxQueuedBytes + 4 * c.frameSize) << peak.bytes();
                // The refusal counts what waited unwritten, nothing more.
                EXPECT_GT(last.waiting + c.frameSize, maxQueuedBytes);
                EXPECT_LE(last.waiting, accepted * c.frameSize);
                if (c.deviceReads) {
                    EXPECT_EQ(last.waiting, accepted * c.frameSize);
                    ASSERT_TRUE(runUntil([&] { return written == accepted; }));
                    EXPECT_EQ(outcomeName(client->write(TextFrame(frame), nullptr, FrameKind::message).kind),
                              "queued");
                    // Released while it writes that frame: the write still in
                    // progress reads nothing freed.
                    client.reset();
                    drain();
                }
                break;
        }
    }
}

TEST_F(HostileDevice, TextFramesShowOnlyTheirRedactedHead) {
    Answers answers;
    const std::string id = phone.request(answers);
    phone.device.sendFrame(RawDevice::text, R"({"user\u0054oken":")" + secretToken + R"(","pan":")" + cardNumber + R"("})");
    phone.device.sendFrame(RawDevice::text, "userToken=" + secretToken);
    phone.device.sendFrame(RawDevice::binary, reply(id, "{}"));
    console.watch(R"(text: {\"userToken\":\"<redacted>\",\"pan\":\"************0012\"})");
    console.watch("text: … (25 bytes, not valid JSON)");
    ASSERT_TRUE(runUntil([&] { return answers.count() > 0; }));
    EXPECT_EQ(console.count(R"(text: {\"userToken\":\"<redacted>\",\"pan\":\"************0012\"})"), 1u)
        << console.recent();
    EXPECT_EQ(console.count("text: … (25 bytes, not valid JSON)"), 1u) << console.recent();
}

// ---- the other families, as a table --------------------------------------------

enum class Outcome {
    dropped,      // the frame answers nothing; the device's next reply does, on the same session
    answered,     // the frame answers the request with `payload`
    sessionEnds,  // the connection fails, and the request with it
};

struct HostileFrames {
    const char* name;
    std::function<void(RawDevice&, const std::string& id)> send;
    Outcome outcome;
    std::string payload = {};
};

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string closeFrame(std::uint16_t code, std::string reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return RawDevice::frame(RawDevice::close, payload + reason);
}

const std::string withSecrets = R"({\"userToken\":\")" + secretToken + R"(\",\"pan\":\")" + cardNumber + R"(\"})";

std::vector<HostileFrames> hostileFrames() {
    using D = RawDevice;
    return {
        {"a reply in 64 fragments",
         [](D& d, const std::string& id) {
             const std::string text = reply(id, "fragmented");
             const std::size_t step = text.size() / 64 + 1;
             for (std::size_t at = 0; at < text.size(); at += step) {
                 d.sendFrame(at == 0 ? D::binary : D::continuation, text.substr(at, step), at + step >= text.size());
             }
         },
         Outcome::answered, "fragmented"},
        {"5 MiB in 1,000 fragments",
         [](D& d, const std::string& id) {
             d.sendLargeMessage(D::binary, R"({"header":)" + header(id) + R"(,"payload":")", withSecrets, R"("})",
                                5 << 20, 1000);
         },
         Outcome::dropped},
        {"nesting 10,000 deep",
         [](D& d, const std::string& id) {
             d.sendFrame(D::binary, R"({"header":)" + header(id) + R"(,"payload":"{}","x":)" + nested(10000) + "}");
         },
         Outcome::dropped},
        {"nesting 10,000 deep in the payload",
         [](D& d, const std::string& id) { d.sendFrame(D::binary, reply(id, nested(10000))); }, Outcome::answered,
         nested(10000)},
        {"invalid UTF-8 in a binary frame",
         [](D& d, const std::string& id) {
             d.sendFrame(D::binary, R"({"header":)" + header(id) + R"(,"payload":"\xff)" + secretToken + R"("})");
         },
         Outcome::dropped},
        {"an id that is a number",
         [](D& d, const std::string&) {
             d.sendFrame(D::binary, R"({"header":{"id":7,"type":"request","operation":"userInfo"},"payload":"{}"})");
         },
         Outcome::dropped},
        {"a payload that is an object",
         [](D& d, const std::string& id) {
             d.sendFrame(D::binary, R"({"header":)" + header(id) + R"(,"payload":{"userToken":")" + secretToken + R"("}})");
         },
         Outcome::dropped},
        {"a header that is an array",
         [](D& d, const std::string&) { d.sendFrame(D::binary, R"({"header":[1,2],"payload":"{}"})"); },
         Outcome::dropped},
        {"duplicate keys",
         [](D& d, const std::string& id) {
             d.sendFrame(D::binary, R"({"header":{"id":"other","id":")" + id +
                                        R"(","type":"request","operation":"userInfo"},"payload":"first","payload":"last"})");
         },
         Outcome::answered, "last"},
        {"2,000 pings",
         [](D& d, const std::string&) { d.sendRepeated(D::frame(D::ping, std::string(125, 'p')), 2000); },
         Outcome::dropped},
        {"2,000 unsolicited resumes",
         [](D& d, const std::string&) {
             d.sendRepeated(D::frame(D::binary, R"({"header":)" + header("R", "resume") + "}"), 2000);
         },
         Outcome::dropped},
        {"invalid UTF-8 in a text frame",
         [](D& d, const std::string&) { d.sendFrame(D::text, "{\"a\":\"\xff\"}"); }, Outcome::sessionEnds},
        {"close code 1005, which no peer may send",
         [](D& d, const std::string&) { d.send(closeFrame(1005, "")); }, Outcome::sessionEnds},
        {"close code 4999 with a secret for a reason",
         [](D& d, const std::string&) { d.send(closeFrame(4999, secretToken)); }, Outcome::sessionEnds},
        {"a close reason that is not UTF-8",
         [](D& d, const std::string&) { d.send(closeFrame(1000, "\xff\xfe")); }, Outcome::sessionEnds},
        {"a one-byte close frame", [](D& d, const std::string&) { d.sendFrame(D::close, "x"); }, Outcome::sessionEnds},
        {"a reset in the middle of a frame",
         [](D& d, const std::string&) {
             d.send(RawDevice::frame(D::binary, std::string(1000, 'x')).substr(0, 20));
             runUntil([&d] { return d.sentAll(); });
             d.reset();
         },
         Outcome::sessionEnds},
        {"a reserved opcode", [](D& d, const std::string&) { d.sendFrame(3, "{}"); }, Outcome::sessionEnds},
        {"a masked frame from the device",
         [](D& d, const std::string&) { d.send(std::string("\x82\x80\x01\x02\x03\x04", 6)); }, Outcome::sessionEnds},
        {"a continuation of nothing",
         [](D& d, const std::string&) { d.sendFrame(D::continuation, "{}"); }, Outcome::sessionEnds},
        {"a ping of 126 bytes", [](D& d, const std::string&) { d.sendFrame(D::ping, std::string(126, 'p')); },
         Outcome::sessionEnds},
        {"a fragmented ping", [](D& d, const std::string&) { d.sendFrame(D::ping, "p", false); },
         Outcome::sessionEnds},
    };
}

TEST(HostileDeviceFrames, EveryFamilyFailsCleanlyAndShowsNoSecret) {
    drain();
    for (const HostileFrames& row : hostileFrames()) {
        SCOPED_TRACE(row.name);
        ConsoleWatch console;
        {
            Phone phone;
            ASSERT_EQ(phone.connect(), std::optional<bool>(true));
            Answers answers;
            const std::string id = phone.request(answers);
            row.send(phone.device, id);
            if (row.outcome == Outcome::dropped) phone.device.sendFrame(RawDevice::binary, reply(id, "next"));
            ASSERT_TRUE(runUntil([&] { return answers.count() > 0; })) << console.recent();
            EXPECT_EQ(answers.count(), 1u);
            switch (row.outcome) {
                case Outcome::dropped:
                case Outcome::answered:
                    ASSERT_TRUE(answers.first()) << answers.describe();
                    EXPECT_EQ(answers.first().value().payload, row.outcome == Outcome::dropped ? "next" : row.payload);
                    EXPECT_TRUE(phone.network->isConnected());
                    break;
                case Outcome::sessionEnds:
                    ASSERT_FALSE(answers.first()) << answers.describe();
                    EXPECT_TRUE(answers.first().error().description().starts_with(
                        "Failed to receive a response. Reason: Web socket has disconnected. Case: "))
                        << answers.describe();
                    EXPECT_FALSE(phone.network->isConnected());
                    break;
            }
        }
        EXPECT_LE(console.longest(), maxDebugLineLength);
        EXPECT_TRUE(console.leaks().empty()) << console.leaks().front();
    }
}

// A device that ends the session but never its TCP connection. The phone
// answers its close frame, or fails the connection over a broken frame, and
// then waits for the TCP end that never comes; or the device reads nothing
// more, so that the phone's answer waits behind a request it is writing. The
// session ends all the same within the connection's time-out, as it would had
// the device closed the connection, and its requests fail with it.
TEST(HostileDeviceHalfOpen, TheSessionEndsWithinTheConnectTimeoutAsADisconnection) {
    drain();
    using Kind = DisconnectionReason::Kind;
    struct Row {
        const char* name;
        std::string bytes;
        Kind reason;
        bool deviceStopsReading = false;
    };
    const std::vector<Row> rows = {
        {"a close frame", closeFrame(1000, "bye"), Kind::peerDisconnected},
        {"a reserved opcode", RawDevice::frame(3, "{}"), Kind::error},
        {"a close frame, and nothing read after it", closeFrame(1000, "bye"), Kind::peerDisconnected, true},
    };
    constexpr double connectTimeout = 0.3;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 16 KiB requests, which soon fill what the sockets hold.
        std::optional<ScopedPhoneFacts> facts;
        if (row.deviceStopsReading) facts.emplace(std::string(16 * 1024, '1'));
        Phone phone;
        phone.device.keepConnectionOpen();
        ASSERT_EQ(phone.connect(connectTimeout), std::optional<bool>(true));
        std::vector<DisconnectionReason> reasons;
        phone.network->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::disconnect}, "half-open",
                                                [&reasons](const std::optional<DisconnectionReason>& reason,
                                                           const std::optional<LogoutReason>&,
                                                           const std::optional<Metadata>&) {
                                                    if (reason) reasons.push_back(*reason);
                                                });
        Answers answers;
        // Far longer than the wait below: the request must end with the session.
        phone.request(answers, 60.0);
        if (row.deviceStopsReading) {
            phone.device.stopReading();
            Answers refused;
            while (refused.count() == 0) {
                NetworkMessage<GeneralPayload> message(OperationType::userInfo, AuthInfo{}, GeneralPayload{true, 30});
                phone.network->request(message, 60.0, refused.handler());
                drain();
            }
        }
        phone.device.send(row.bytes);

        EXPECT_TRUE(runUntil([&] { return !phone.network->isConnected() && answers.count() > 0; }, 5s))
            << "the session is still open";
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons.front().kind(), row.reason) << reasons.front().description();
        ASSERT_EQ(answers.count(), 1u);
        ASSERT_FALSE(answers.first()) << answers.describe();
        EXPECT_TRUE(answers.first().error().description().starts_with(
            "Failed to receive a response. Reason: Web socket has disconnected. Case: "))
            << answers.describe();
        if (!row.deviceStopsReading) {
            // The phone did its part of the closing handshake.
            ASSERT_FALSE(phone.device.received().empty());
            EXPECT_EQ(phone.device.received().back().opcode, RawDevice::close);
        }
    }
}

// A device whose listening socket takes no more connections: the kernel
// drops the phone's connection request, and the TCP connect would wait for
// minutes. The client gives up once its time-out has passed, and tells it as
// the connection's error.
TEST(HostileDeviceConnect, AConnectThatNeverCompletesFailsWhenTheTimeOutPasses) {
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen(0);
    // Connections that nobody accepts fill its queue; those that do not fit
    // wait unanswered too. Started without waiting for them (Asio's connect
    // would wait on a non-blocking socket).
    const tcp::endpoint device = acceptor.local_endpoint();
    std::vector<tcp::socket> queued;
    for (int i = 0; i < 4; ++i) {
        tcp::socket& socket = queued.emplace_back(io, tcp::v4());
        socket.non_blocking(true);
        ::connect(socket.native_handle(), device.data(), static_cast<socklen_t>(device.size()));
    }

    auto client = makeBeastWebSocket({"127.0.0.1", device.port(), "/", {}, 200ms});
    std::vector<WebSocketEvent> events;
    client->setEventCallback([&events](const WebSocketEvent& event) { events.push_back(event); });
    const auto start = std::chrono::steady_clock::now();
    client->connect();
    ASSERT_TRUE(runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().kind, WebSocketEvent::Kind::error) << describe(events.front().kind);
    EXPECT_EQ(events.front().error.value_or("none"), boost::beast::error_code(boost::beast::error::timeout).message());
}

TEST(HostileDeviceUpgrade, AnythingButTheUpgradeFailsTheConnectionWithoutFollowingIt) {
    drain();
    const std::vector<std::pair<const char*, std::function<std::string(std::uint16_t port)>>> answers = {
        {"200 with a body", [](std::uint16_t) { return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"; }},
        {"a redirect",
         [](std::uint16_t port) {
             return "HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1:" + std::to_string(port) +
                    "/elsewhere\r\nContent-Length: 0\r\n\r\n";
         }},
        {"401 with a secret",
         [](std::uint16_t) {
             return "HTTP/1.1 401 Unauthorized\r\nX-Token: " + secretToken +
                    "\r\nContent-Length: 15\r\n\r\n" + secretToken;
         }},
        {"101 without an accept key",
         [](std::uint16_t) { return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"; }},
        {"no HTTP at all", [](std::uint16_t) { return std::string("\x82\x02{}") + secretToken; }},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        ConsoleWatch console;
        {
            Phone phone;
            phone.device.answerUpgradeWith(answer(phone.device.port()));
            EXPECT_EQ(phone.connect(0.2), std::optional<bool>(false));
            EXPECT_FALSE(phone.network->isConnected());
            EXPECT_EQ(phone.device.connections(), 1u);
        }
        EXPECT_TRUE(console.leaks().empty()) << console.leaks().front();
    }
}

}  // namespace
}  // namespace zelcora::hostiledevice
