/*
 * Drives a DeviceSimulator through a PhoneClient connected to its port. Each test sends
 * phone-shaped frames, then checks two things: what the simulator recorded, through frames,
 * waitForFrame and waitForOperation, and what it sent back, through phone.next and quietFor.
 * Scripts change how one operation is answered: its envelope, authorization, metadata, operation
 * name, events, delay, silence, malformed frames and held frames. A standing script is set with
 * script and one-off scripts with scriptNext; one-offs are queued and each is used by exactly one
 * request.
 */
#include "Simulator/PhoneClient.hpp"
#include "simulator/DeviceSimulator.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace zelcora::simulator {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testsupport::PhoneClient;
using testsupport::phoneMetadata;
using testsupport::phoneRequest;

// Each test gets a fresh simulator and phone, so scripts, recorded frames and metadata never carry
// over between tests.
class SimulatorReplies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(phone.connect());
    }

    // Sends a request and returns the device's next frame.
    std::optional<testsupport::Message> ask(const std::string& operation, const std::string& id = "REQ-1") {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used
        // in a function that returns an optional.
        EXPECT_TRUE(phone.send(phoneRequest(operation, id)));
        // The caller checks the optional with ASSERT_TRUE before reading it.
        return phone.next();
    }

    // Members are built in declaration order, so the device exists before the phone reads its
    // port; swapping these two lines would read the port of an unbuilt device.
    DeviceSimulator device;
    PhoneClient phone{device.port()};
};

// A ping keeps its id and the header type "request", but its operation becomes "pong". The payload
// is JSON text, and envelope is that text parsed.
TEST_F(SimulatorReplies, AnswersAPingUnderItsIdAsPongWithTheEnvelopeAsAString) {
    auto reply = ask("ping", "A1B2");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->binary);
    const auto& header = reply->header();
    EXPECT_EQ(header.at("id"), "A1B2");
    EXPECT_EQ(header.at("type"), "request");
    EXPECT_EQ(header.at("operation"), "pong");
    EXPECT_EQ(header.at("authInfo"), (json::object{{"status", "authorized"}}));
    EXPECT_EQ(header.at("metadata"), device.metadata());
    // The envelope is carried as a string inside the payload, not as a nested object.
    ASSERT_TRUE(reply->json.at("payload").is_string());
    EXPECT_EQ(reply->envelope, (json::object{{"status", "success"}}));
}

// These four keys must be text; appStatus is a device-side key that a phone is not allowed to send
// (see the cases below).
TEST_F(SimulatorReplies, DefaultDeviceMetadataHoldsTheRequiredTexts) {
    auto metadata = device.metadata();
    for (auto key : {"platform", "device_id", "device_user", "os_version"}) {
        EXPECT_TRUE(metadata.at(key).is_string()) << key;
    }
    EXPECT_EQ(metadata.at("appStatus"), "active");
}

// Sends three frames: a good binary ping, unparsable text, and a valid ping sent as a text frame.
TEST_F(SimulatorReplies, RecordsEveryFrameAsItCame) {
    ASSERT_TRUE(phone.send(phoneRequest("ping", "P1")));
    ASSERT_TRUE(phone.send("not json at all"));
    ASSERT_TRUE(phone.send(phoneRequest("ping", "P2"), false));
    // waitForFrame counts from zero, so index 2 waits for the third frame.
    auto third = device.waitForFrame(2, 2s);
    ASSERT_TRUE(third);

    auto frames = device.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(device.frameCount(), 3u);
    EXPECT_EQ(frames[0].text, phoneRequest("ping", "P1"));
    EXPECT_TRUE(frames[0].binary);
    EXPECT_EQ(frames[0].id, "P1");
    EXPECT_EQ(frames[0].operation, "ping");
    // An empty problem marks a frame the device accepts.
    EXPECT_EQ(frames[0].problem, "");
    ASSERT_NE(frames[0].header(), nullptr);
    EXPECT_EQ(frames[0].header()->at("metadata"), phoneMetadata());
    // A ping request carries no payload, so payload() gives null.
    EXPECT_EQ(frames[0].payload(), nullptr);

    EXPECT_FALSE(frames[1].json);
    EXPECT_EQ(frames[1].problem, "not JSON");

    EXPECT_FALSE(frames[2].binary);
    // A text frame is flagged even though its JSON is a valid ping.
    EXPECT_EQ(frames[2].problem, "text frame");

    // Only the well-formed binary ping is answered.
    auto reply = phone.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header().at("id"), "P1");
    // Neither flagged frame draws a reply within 100 ms.
    EXPECT_TRUE(phone.quietFor(100ms));
}

// Each case changes one thing in a valid userInfo request and expects the device to name exactly
// that problem.
TEST_F(SimulatorReplies, NamesWhatAPhoneShouldNotHaveSent) {
    auto request = [](auto change) {
        // The base request carries a payload object, so only the lambda's change can make it
        // invalid.
        auto message = json::parse(phoneRequest("userInfo", "U1", json::object{{"enableUiDismiss", true}}));
        change(message.as_object());
        return json::serialize(message);
    };
    // The header helper returns a reference, so each lambda edits the message in place.
    auto header = [](json::object& m) -> json::object& { return m["header"].as_object(); };
    struct Case {
        std::string text;
        std::string problem;
    };
    // Operation names are case-sensitive ("UserInfo" is unknown). "logout" is known but refused
    // because it only flows from device to phone. The phone must not carry appStatus or an
    // authInfo status, and retries is allowed only in a payment job.
    const Case cases[] = {
        {"[1,2]", "not a JSON object"},
        {request([](json::object& m) { m.erase("header"); }), "no header object"},
        {request([&](json::object& m) { header(m).erase("id"); }), "header has no id"},
        {request([&](json::object& m) { header(m)["type"] = "event"; }), "header type is not \"request\""},
        {request([&](json::object& m) { header(m)["operation"] = "UserInfo"; }), "header has no known operation"},
        {request([&](json::object& m) { header(m)["operation"] = "logout"; }), "a phone never sends \"logout\""},
        {request([&](json::object& m) { header(m).erase("metadata"); }), "header has no metadata"},
        {request([&](json::object& m) { header(m)["metadata"].as_object().erase("os_version"); }),
         "metadata has no text \"os_version\""},
        {request([&](json::object& m) { header(m)["metadata"].as_object()["battery_level"] = 80; }),
         "metadata \"battery_level\" is not text"},
        {request([&](json::object& m) { header(m)["metadata"].as_object()["appStatus"] = "active"; }),
         "phone metadata carries \"appStatus\""},
        {request([&](json::object& m) { header(m)["metadata"].as_object()["stats"] = {{"a", "1"}}; }),
         "metadata \"stats\" holds a value that is not an integer"},
        {request([&](json::object& m) { header(m)["authInfo"] = {{"userToken", 1}}; }),
         "authInfo \"userToken\" is not text"},
        {request([&](json::object& m) { header(m)["authInfo"] = {{"status", "authorized"}}; }),
         "authInfo carries a status"},
        {request([&](json::object& m) { header(m)["retries"] = 0; }),
         "header carries \"retries\" outside a payment job"},
        {request([](json::object& m) { m["payload"] = "{}"; }), "payload is not an object"},
    };
    // Every send records exactly one frame, so case i is frame i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(phone.send(cases[i].text));
        auto frame = device.waitForFrame(i, 2s);
        ASSERT_TRUE(frame) << cases[i].text;
        EXPECT_EQ(frame->problem, cases[i].problem) << cases[i].text;
    }
}

// Every operation a phone sends has a desk that serves it: a bare request (no
// payload, no tokens) is refused in that desk's words, never with the
// catch-all failure that has no error.
TEST_F(SimulatorReplies, ServesEveryOperationAPhoneSends) {
    // Each operation paired with the error type its desk gives for a bare request.
    const std::pair<std::string, std::string> cases[] = {
        {"authenticate",           "unsupportedRequest"},
        {"verify",                 "unsupportedRequest"},
        {"connectToTerminal",      "unsupportedRequest"},
        {"disconnectFromTerminal", "unsupportedRequest"},
        {"userInfo",               "unsupportedRequest"},
        {"terminalList",           "unsupportedRequest"},
        {"forget",                 "unsupportedRequest"},
        {"purchase",               "invalidRequest"},
        {"refund",                 "invalidRequest"},
        {"reverse",                "invalidRequest"},
        {"reconcile",              "invalidRequest"},
        {"cancel",                 "serverError"},
        {"getTransaction",         "invalidStatus"},
        {"getReconciliation",      "invalidStatus"},
        {"transactionList",        "invalidStatus"},
        {"reconciliationList",     "invalidStatus"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [operation, errorType] = cases[i];
        // The ids run from REQ-0 to REQ-15, one per case.
        auto reply = ask(operation, "REQ-" + std::to_string(i));
        ASSERT_TRUE(reply) << operation;
        // Unlike ping, these replies keep the request's operation name.
        EXPECT_EQ(reply->header().at("operation"), json::value(operation));
        EXPECT_EQ(reply->envelope.at("status"), "failure") << operation;
        // if_contains gives null when the envelope has no error key.
        const auto* error = reply->envelope.if_contains("error");
        ASSERT_NE(error, nullptr) << operation;
        EXPECT_EQ(error->at("type"), json::value(errorType)) << operation;
    }
}

// The pong request carries an empty payload object.
TEST_F(SimulatorReplies, NeverAnswersAPong) {
    ASSERT_TRUE(phone.send(phoneRequest("pong", "G1", std::nullopt, json::object{})));
    // Waiting for the frame first shows that the silence that follows is a refusal to answer, not
    // a frame still in transit.
    ASSERT_TRUE(device.waitForFrame(0, 2s));
    EXPECT_TRUE(phone.quietFor(100ms));
}

// Three one-off scripts on ping, each used by one ask, followed by a plain ask.
TEST_F(SimulatorReplies, ScriptsReplaceTheEnvelopeAuthorizationMetadataAndOperation) {
    device.scriptNext("ping", Script::failure("serverError", "Down for maintenance."));
    auto failure = ask("ping");
    ASSERT_TRUE(failure);
    // A failure script's payload is the envelope text holding the error type and message.
    EXPECT_EQ(failure->json.at("payload"),
              R"({"status":"failure","error":{"type":"serverError","message":"Down for maintenance."}})");

    device.scriptNext("ping", Script{}.withAuthorization("busy").withMetadata(
                                  {{"appStatus", "paused"}, {"appRequirement", "update"}, {"extra", nullptr}}));
    auto busy = ask("ping");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->header().at("authInfo"), (json::object{{"status", "busy"}}));
    const auto& metadata = busy->header().at("metadata").as_object();
    EXPECT_EQ(metadata.at("appStatus"), "paused");
    EXPECT_EQ(metadata.at("appRequirement"), "update");
    EXPECT_TRUE(metadata.at("extra").is_null());
    EXPECT_EQ(metadata.at("device_id"), device.metadata().at("device_id"));

    Script bare;
    // Clearing the authorization drops authInfo from the header; withoutMetadata drops metadata.
    bare.authorization.reset();
    bare.withoutMetadata = true;
    // asOperation makes the reply say "ping" instead of the default "pong".
    device.scriptNext("ping", bare.asOperation("ping"));
    auto stripped = ask("ping");
    ASSERT_TRUE(stripped);
    EXPECT_FALSE(stripped->header().contains("authInfo"));
    EXPECT_FALSE(stripped->header().contains("metadata"));
    EXPECT_EQ(stripped->header().at("operation"), "ping");

    // The one-offs are used up: the default answer is back.
    auto plain = ask("ping");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->header().at("operation"), "pong");
    EXPECT_EQ(plain->envelope, (json::object{{"status", "success"}}));
}

// One-offs are used first, in the order they were queued; the standing script then answers every
// later ping.
TEST_F(SimulatorReplies, OneOffScriptsGoBeforeTheStandingOneInOrder) {
    device.script("ping", Script::reply("standing"));
    device.scriptNext("ping", Script::reply("first"));
    device.scriptNext("ping", Script::reply("second"));
    for (const char* expected : {"first", "second", "standing", "standing"}) {
        auto reply = ask("ping");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->json.at("payload"), expected);
    }
    // clearScripts also removes the standing script.
    device.clearScripts();
    auto reply = ask("ping");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->envelope, (json::object{{"status", "success"}}));
}

TEST_F(SimulatorReplies, SendsProgressEventsAtOnceAndTheReplyAfterItsDelay) {
    // withProgress(3) sends three events at once; the reply follows 300 ms later.
    device.scriptNext("purchase", Script::reply(R"({"status":"success"})").withProgress(3).after(300ms));
    ASSERT_TRUE(phone.send(phoneRequest("purchase", "J1", json::object{})));
    for (const char* word : {"initializing", "reading", "processing"}) {
        auto event = phone.next();
        ASSERT_TRUE(event);
        // Events reuse the request's id and operation, with the type "event" and one progress word
        // as payload.
        EXPECT_EQ(event->header().at("type"), "event");
        EXPECT_EQ(event->header().at("id"), "J1");
        EXPECT_EQ(event->header().at("operation"), "purchase");
        EXPECT_EQ(event->json.at("payload"), word);
    }
    // 100 ms is well under the 300 ms delay, so the reply must not have come yet.
    EXPECT_TRUE(phone.quietFor(100ms));
    auto reply = phone.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header().at("type"), "request");
    EXPECT_EQ(reply->envelope, (json::object{{"status", "success"}}));
}

TEST_F(SimulatorReplies, NeverRepliesWhenSilentButStillSendsItsEvents) {
    // never() suppresses the reply, but any events the script names are still sent.
    device.scriptNext("ping", Script::never());
    ASSERT_TRUE(phone.send(phoneRequest("ping", "P1")));
    EXPECT_TRUE(phone.quietFor(150ms));

    device.scriptNext("purchase", Script::never().withEvents({"pin"}));
    ASSERT_TRUE(phone.send(phoneRequest("purchase", "J1", json::object{})));
    auto event = phone.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->json.at("payload"), "pin");
    EXPECT_TRUE(phone.quietFor(150ms));
}

// Each malformation breaks one part of a ping reply; the table says what should remain.
TEST_F(SimulatorReplies, BreaksTheReplyAsScripted) {
    struct Case {
        Malformation kind;
        bool binary;
        bool parses;
        const char* missingHeaderKey;  // null: none missing
        const char* missingTopKey;
    };
    const Case cases[] = {
        {Malformation::noHeader, true, true, nullptr, "header"},
        {Malformation::noType, true, true, "type", nullptr},
        {Malformation::noId, true, true, "id", nullptr},
        {Malformation::noOperation, true, true, "operation", nullptr},
        {Malformation::noPayload, true, true, nullptr, "payload"},
        {Malformation::objectPayload, true, true, nullptr, nullptr},
        {Malformation::badJson, true, false, nullptr, nullptr},
        {Malformation::textFrame, false, true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        device.scriptNext("ping", Script::malformed(c.kind));
        auto reply = ask("ping", "M1");
        ASSERT_TRUE(reply) << static_cast<int>(c.kind);
        EXPECT_EQ(reply->binary, c.binary) << static_cast<int>(c.kind);
        // An unparsable frame leaves json empty.
        EXPECT_EQ(!reply->json.empty(), c.parses) << static_cast<int>(c.kind);
        if (!c.parses) {
            continue;
        }
        if (c.missingTopKey != nullptr) {
            EXPECT_FALSE(reply->json.contains(c.missingTopKey)) << c.missingTopKey;
        }
        if (c.missingHeaderKey != nullptr) {
            EXPECT_FALSE(reply->header().contains(c.missingHeaderKey)) << c.missingHeaderKey;
            // A whole reply header has five keys (id, type, operation, authInfo, metadata), so
            // dropping one leaves four.
            EXPECT_EQ(reply->header().size(), 4u) << c.missingHeaderKey;
        }
        if (c.kind == Malformation::objectPayload) {
            EXPECT_EQ(reply->json.at("payload"), (json::object{{"status", "success"}}));
        }
        if (c.kind == Malformation::textFrame) {
            // A text-frame malformation changes only the frame kind; the content still answers M1.
            EXPECT_EQ(reply->header().at("id"), "M1");
        }
    }
}

// A script's faults strike one frame of the answer: the reply, or the event
// it names; every other frame is the device's own.
TEST_F(SimulatorReplies, StrikesTheFrameTheScriptNames) {
    // A script's faults hit only the frame that struck names.
    struct Case {
        const char* name;
        Script script;
        std::size_t struck;  // 0 and 1: the events; 2: the reply
        const char* id;      // the struck frame's
        const char* status;  // its authorization
        bool hasPayload;
    };
    // Two events plus the reply give the three frames read per case.
    const Script events = Script::reply(R"({"status":"success"})").withEvents({"reading", "pin"});
    // With noPayload on event 1, only that event loses its payload; the reply keeps its payload.
    const Script wordless = Script::malformed(Malformation::noPayload).withEvents({"reading", "pin"});
    const Case cases[] = {
        {"busy second event", events.strikingEvent(1).withAuthorization("busy"), 1, "J1", "busy", true},
        {"unauthorized first event", events.strikingEvent(0).withAuthorization("unauthorized"), 0, "J1",
         "unauthorized", true},
        {"misaddressed event", events.strikingEvent(1).underId("P9"), 1, "P9", "authorized", true},
        {"event without its word", wordless.strikingEvent(1), 1, "J1", "authorized", false},
        {"misaddressed busy reply", events.underId("P9").withAuthorization("busy"), 2, "P9", "busy", true},
    };
    for (const auto& c : cases) {
        device.scriptNext("purchase", c.script);
        ASSERT_TRUE(phone.send(phoneRequest("purchase", "J1", json::object{})));
        for (std::size_t i = 0; i < 3; ++i) {
            auto frame = phone.next();
            ASSERT_TRUE(frame) << c.name << " " << i;
            const bool struck = i == c.struck;
            EXPECT_EQ(frame->header().at("id"), struck ? c.id : "J1") << c.name << " " << i;
            EXPECT_EQ(frame->header().at("authInfo").at("status"), struck ? c.status : "authorized")
                << c.name << " " << i;
            // A frame that is not struck always has its payload.
            EXPECT_EQ(frame->json.contains("payload"), !struck || c.hasPayload) << c.name << " " << i;
            EXPECT_EQ(frame->header().at("type"), i < 2 ? "event" : "request") << c.name << " " << i;
        }
    }
}

TEST_F(SimulatorReplies, HoldsWhatFollowsTheFirstEventsUntilReleased) {
    // The purchase sends one event and holds the rest; heldAfter(0) holds the whole ping answer.
    device.scriptNext("purchase", Script::reply(R"({"status":"success"})").withEvents({"reading", "pin"}).heldAfter(1));
    device.scriptNext("ping", Script{}.heldAfter(0));
    ASSERT_TRUE(phone.send(phoneRequest("purchase", "J1", json::object{})));
    auto first = phone.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json.at("payload"), "reading");
    ASSERT_TRUE(phone.send(phoneRequest("ping", "P1")));
    // Confirms the ping arrived, so the quiet that follows shows both answers are held.
    ASSERT_TRUE(device.waitForOperation("ping", 2s));
    EXPECT_TRUE(phone.quietFor(100ms));

    // Releasing sends the held frames in the order they were queued: purchase's second event,
    // purchase's reply, then the ping reply.
    ASSERT_TRUE(device.releaseHeld());
    std::vector<std::string> rest;
    for (int i = 0; i < 3; ++i) {
        auto frame = phone.next();
        ASSERT_TRUE(frame) << i;
        rest.push_back(std::string(frame->header().at("id").as_string()) + " " +
                       std::string(frame->header().at("type").as_string()));
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"J1 event", "J1 request", "P1 request"}));
    // Released once: nothing is held any more.
    ASSERT_TRUE(device.releaseHeld());
    EXPECT_TRUE(phone.quietFor(100ms));
}

// Unsolicited messages are requests from the device with a new 36-character id, the device's
// metadata and no payload.
TEST_F(SimulatorReplies, SendsUnsolicitedMessagesAndMetadataUpdates) {
    for (const char* operation : {"ping", "pause", "resume", "logout"}) {
        ASSERT_TRUE(device.sendUnsolicited(operation));
        auto message = phone.next();
        ASSERT_TRUE(message) << operation;
        const auto& header = message->header();
        EXPECT_EQ(header.at("operation"), operation);
        EXPECT_EQ(header.at("type"), "request");
        EXPECT_EQ(header.at("id").as_string().size(), 36u);
        EXPECT_EQ(header.at("metadata"), device.metadata());
        EXPECT_FALSE(message->json.contains("payload"));
    }

    // The extra object is merged into the metadata of this one message.
    ASSERT_TRUE(device.sendUnsolicited("pause", {{"appStatus", "paused"}}));
    auto pause = phone.next();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->header().at("metadata").at("appStatus"), "paused");

    // setMetadata replaces the defaults; a metadata update has no operation and merges its extra
    // keys over the current metadata.
    device.setMetadata({{"platform", "android"}, {"device_id", "D"}, {"device_user", "u"}, {"os_version", "1"}});
    ASSERT_TRUE(device.sendMetadataUpdate({{"battery_level", "5"}}));
    auto update = phone.next();
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->header().contains("operation"));
    EXPECT_EQ(update->header().at("metadata"),
              (json::object{{"platform", "android"}, {"device_id", "D"}, {"device_user", "u"}, {"os_version", "1"},
                            {"battery_level", "5"}}));

    // sendRaw sends the text exactly as given, here as a text frame.
    ASSERT_TRUE(device.sendRaw("raw text", false));
    auto raw = phone.next();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->text, "raw text");
    EXPECT_FALSE(raw->binary);
}

TEST_F(SimulatorReplies, FindsFramesByOperation) {
    ASSERT_TRUE(phone.send(phoneRequest("ping", "P1")));
    ASSERT_TRUE(phone.send(phoneRequest("pong", "G1")));
    ASSERT_TRUE(phone.send(phoneRequest("ping", "P2")));
    // The last argument counts matches from zero, so 1 picks the second ping, P2.
    auto second = device.waitForOperation("ping", 2s, {}, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "P2");
    EXPECT_EQ(device.waitForOperation("pong", 2s)->id, "G1");
    // Only two pings were sent, so index 2 finds none within 20 ms.
    EXPECT_FALSE(device.waitForOperation("ping", 20ms, {}, 2));
}

}  // namespace
}  // namespace zelcora::simulator
