// The checks of an incoming frame on their own: what each frame is routed to,
// and what a reply's handler would receive, without a connection.

#include "Networking/FrameChecks.hpp"

#include "Networking/ScriptedTransport.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zelcora {
namespace {

using testsupport::deviceMetadata;
using testsupport::replyFrame;
using Kind = FrameRoute::Kind;

// Serializes the frame and reads it back from text, as a frame arrives off the wire.
auto read(const boost::json::value& frame) {
    return readFrame(boost::json::serialize(frame));
}

TEST(FrameChecks, FramesWithoutAHeaderOrThatDoNotDecodeAreDropped) {
    // Rejected inputs are malformed JSON, a non-object, no header, a payload that is not a string,
    // and header fields that do not decode as given.
    for (const char* bytes : {"{not json", "null", R"({"payload":"{}"})", R"({"header":{},"payload":{"a":1}})",
                              R"({"header":{"type":"Request"}})", R"({"header":{"operation":"UserInfo"}})"}) {
        EXPECT_FALSE(readFrame(bytes)) << bytes;
    }
    // An empty header still decodes. What it lacks is left for routing to judge.
    EXPECT_TRUE(readFrame(R"({"header":{}})"));
}

TEST(FrameChecks, EachFrameGoesWhereItsHeaderSays) {
    struct Case {
        const char* name;
        boost::json::object frame;
        Kind kind;
        const char* event;             // unsolicited only
        const char* failInFlightWith;  // unsolicited only; "" for none
    };
    // Takes the frame by value, so each case removes a key from its own copy.
    auto without = [](boost::json::object frame, const char* key) {
        frame["header"].as_object().erase(key);
        return frame;
    };
    // Replies and progress events need both an operation and an id, or they are dropped. A frame
    // without a type is routed as untyped rather than dropped. Ping, resume, pause and logout are
    // unsolicited. Only pause and logout fail the requests in flight, each with its own reason.
    const Case cases[] = {
        {"reply", replyFrame("M", "userInfo"), Kind::reply, "", ""},
        {"progress event", replyFrame("M", "purchase", std::string("reading"), std::string("event")),
         Kind::progressEvent, "", ""},
        {"no type", replyFrame("M", "purchase", std::string("{}"), std::nullopt), Kind::untyped, "", ""},
        {"no operation", without(replyFrame("M", "userInfo"), "operation"), Kind::drop, "", ""},
        {"no id", without(replyFrame("M", "userInfo"), "id"), Kind::drop, "", ""},
        {"ping", replyFrame("M", "ping"), Kind::unsolicited, "ping", ""},
        {"resume", replyFrame("M", "resume"), Kind::unsolicited, "resume", ""},
        {"pause", replyFrame("M", "pause"), Kind::unsolicited, "pause", "Terminal is paused."},
        {"logout", replyFrame("M", "logout"), Kind::unsolicited, "logout",
         "User has logged out. Case: Terminal requested."},
        // Unsolicited whatever else the header lacks.
        {"pause without an id", without(replyFrame("M", "pause"), "id"), Kind::unsolicited, "pause",
         "Terminal is paused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = read(c.frame);
        ASSERT_TRUE(message);
        // Routing reads only the header.
        const FrameRoute route = routeFrame(*message->header);
        EXPECT_EQ(route.kind, c.kind);
        if (c.kind == Kind::unsolicited) {
            EXPECT_EQ(rawValue(route.event), c.event);
            EXPECT_EQ(route.failInFlightReason.value_or(""), c.failInFlightWith);
            // A logout reason is present exactly when the event is logout.
            EXPECT_EQ(route.logoutReason.has_value(), route.event == NetworkEvent::logout);
        } else if (c.kind != Kind::drop) {
            // Every kind other than unsolicited and dropped carries the frame's id.
            EXPECT_EQ(route.id, "M");
        }
    }
}

TEST(FrameChecks, OnlyAPausedStatusFailsTheRequestsInFlight) {
    auto metadata = deviceMetadata();
    auto decoded = coding::decodeJson<Metadata>(metadata);
    ASSERT_TRUE(decoded);
    // The default test metadata gives no paused reason. An "active" status gives none either, and
    // only "paused" does.
    EXPECT_FALSE(pausedReason(*decoded));
    metadata["appStatus"] = "active";
    EXPECT_FALSE(pausedReason(coding::decodeJson<Metadata>(metadata).value()));
    metadata["appStatus"] = "paused";
    EXPECT_EQ(pausedReason(coding::decodeJson<Metadata>(metadata).value()), "Terminal is paused.");
}

TEST(FrameChecks, AReplyIsCheckedForItsStatusThenItsRequirementThenItsPayload) {
    struct Case {
        const char* name;
        const char* operation;
        const char* status;       // authInfo status, or nullptr
        bool requirement;         // metadata with appRequirement "update"
        bool payload;
        const char* expected;     // "reply:<operation>:<payload>" or the failure's description
        const char* event;        // published first, or ""
    };
    // The authInfo status is checked first. "busy" fails with the logout event,
    // "terminalDisconnected" publishes its own event, and "unauthorized" fails silently. The
    // "status before requirement" case shows the status outranks the update requirement. A pong
    // skips both checks, and only a missing payload fails it.
    const Case cases[] = {
        {"plain", "userInfo", nullptr, false, true, "reply:userInfo:{\"status\":\"success\"}", ""},
        {"authorized", "userInfo", "authorized", false, true, "reply:userInfo:{\"status\":\"success\"}", ""},
        {"terminal disconnected", "userInfo", "terminalDisconnected", false, true,
         "Failed to receive a response. Reason: Terminal is not connected.", "terminalDisconnected"},
        {"busy", "userInfo", "busy", false, true,
         "Failed to receive a response. Reason: User has logged out. Case: Busy.", "logout"},
        {"unauthorized", "userInfo", "unauthorized", false, true,
         "Failed to receive a response. Reason: The device did not authorize the request.", ""},
        {"requirement", "userInfo", nullptr, true, true,
         "Failed to receive a response. Reason: Terminal device requires a Payment Plug-in update.", ""},
        {"status before requirement", "userInfo", "busy", true, true,
         "Failed to receive a response. Reason: User has logged out. Case: Busy.", "logout"},
        {"pong skips both", "pong", "busy", true, true, "reply:pong:{\"status\":\"success\"}", ""},
        {"no payload", "pong", nullptr, false, false, "Failed to receive a response. Reason: Message payload is empty.",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The payload is either a fixed JSON string or absent, per the case.
        auto frame = replyFrame("M", c.operation, c.payload ? std::optional<std::string>(R"({"status":"success"})")
                                                            : std::nullopt);
        auto& header = frame["header"].as_object();
        if (c.status) header["authInfo"] = boost::json::object{{"status", c.status}};
        if (c.requirement) {
            auto metadata = deviceMetadata();
            metadata["appRequirement"] = "update";
            header["metadata"] = metadata;
        }
        auto message = read(frame);
        ASSERT_TRUE(message);
        ReplyVerdict verdict = checkReply(*message);
        // Success and failure are flattened into one string, so both compare against the same
        // expected column.
        const std::string got = verdict.result
                                    ? "reply:" + std::string(rawValue(verdict.result->operation)) + ":" + verdict.result->payload
                                    : verdict.result.error().description();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(verdict.event ? std::string(rawValue(*verdict.event)) : "", c.event);
        // A logout reason goes with the logout event in replies too.
        EXPECT_EQ(verdict.logoutReason.has_value(), verdict.event == NetworkEvent::logout);
        // A note for after the answer is left exactly when the payload was missing.
        EXPECT_EQ(verdict.noteAfterAnswer.empty(), c.payload);
    }
}

// Known from the header before anything is published, and always what the
// checks then do: the frame publishes the logout event exactly when it is said
// to end the session.
TEST(FrameChecks, AFrameEndsTheSessionWhenItsChecksPublishTheLogout) {
    struct Case {
        const char* name;
        boost::json::object frame;
        bool endsSession;
    };
    auto withStatus = [](boost::json::object frame, const char* status) {
        frame["header"].as_object()["authInfo"] = boost::json::object{{"status", status}};
        return frame;
    };
    auto without = [](boost::json::object frame, const char* key) {
        frame["header"].as_object().erase(key);
        return frame;
    };
    // A device logout ends the session with or without an id. A busy status ends it only on a
    // frame that routes to a reply or progress event, so a frame without a type or id does not. A
    // pong is exempt, and pause routes as unsolicited, where the status is not read. Other
    // statuses never end it.
    const Case cases[] = {
        {"the device's logout", replyFrame("M", "logout"), true},
        {"the device's logout without an id", without(replyFrame("M", "logout"), "id"), true},
        {"a busy reply", withStatus(replyFrame("M", "userInfo"), "busy"), true},
        {"a busy progress event", withStatus(replyFrame("M", "purchase", std::string("reading"), "event"), "busy"), true},
        {"a busy reply without a type", withStatus(replyFrame("M", "userInfo", std::nullopt, std::nullopt), "busy"),
         false},
        {"a busy reply without an id", without(withStatus(replyFrame("M", "userInfo"), "busy"), "id"), false},
        {"a busy pong", withStatus(replyFrame("M", "pong"), "busy"), false},
        {"a busy pause", withStatus(replyFrame("M", "pause"), "busy"), false},
        {"a reply saying the terminal is disconnected", withStatus(replyFrame("M", "userInfo"), "terminalDisconnected"),
         false},
        {"an authorized reply", withStatus(replyFrame("M", "forget"), "authorized"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = read(c.frame);
        ASSERT_TRUE(message);
        // endsSession judges from the header alone, before anything is published. It must agree
        // with what routing and checkReply then publish.
        EXPECT_EQ(endsSession(*message->header), c.endsSession);
        const FrameRoute route = routeFrame(*message->header);
        // Unsolicited frames publish their own event, replies and progress events publish what
        // checkReply decides, and every other kind publishes nothing.
        bool publishesLogout = route.kind == Kind::unsolicited && route.event == NetworkEvent::logout;
        if (route.kind == Kind::reply || route.kind == Kind::progressEvent) {
            publishesLogout = checkReply(*message).event == NetworkEvent::logout;
        }
        EXPECT_EQ(publishesLogout, c.endsSession);
    }
}

// A frame's whole plan, from the frame alone: what is told, what fails, and
// who hears what.
TEST(FrameChecks, AFramesPlanSaysWhatIsToldWhatFailsAndWhoHearsWhat) {
    using Addressee = FramePlan::Addressee;
    struct Case {
        const char* name;
        boost::json::object frame;
        Addressee addressee;
        const char* event;    // "" for none
        const char* paused;   // why the metadata fails the requests in flight, "" for none
        const char* failure;  // why the device's own message fails them, "" for none
        const char* result;   // "reply", the reason of a failure, or "" for none
        bool failsSession = false;  // the failure reaches the session found, whenever sent
    };
    auto withStatus = [](boost::json::object frame, const char* status) {
        frame["header"].as_object()["authInfo"] = boost::json::object{{"status", status}};
        return frame;
    };
    auto paused = [](boost::json::object frame) {
        auto metadata = deviceMetadata();
        metadata["appStatus"] = "paused";
        frame["header"].as_object()["metadata"] = metadata;
        return frame;
    };
    auto withoutOperation = [](boost::json::object frame) {
        frame["header"].as_object().erase("operation");
        return frame;
    };
    // Paused metadata is reported separately from the device's own pause or logout message, even
    // on a frame that is dropped. Only the device's logout fails the session. A busy frame without
    // a type goes to the untyped addressee with a missing-type failure and no logout.
    const Case cases[] = {
        {"reply", replyFrame("M", "userInfo"), Addressee::request, "", "", "", "reply"},
        {"paused reply", paused(replyFrame("M", "userInfo")), Addressee::request, "", "Terminal is paused.", "",
         "reply"},
        {"busy reply", withStatus(replyFrame("M", "userInfo"), "busy"), Addressee::request, "logout", "", "",
         "User has logged out. Case: Busy."},
        {"progress event", replyFrame("M", "purchase", std::string("reading"), std::string("event")),
         Addressee::progressEvent, "", "", "", "reply"},
        {"busy reply without a type", withStatus(replyFrame("M", "userInfo", std::nullopt, std::nullopt), "busy"),
         Addressee::untyped, "", "", "", "Response header is missing a type."},
        {"the device's logout", replyFrame("M", "logout"), Addressee::nobody, "logout", "",
         "User has logged out. Case: Terminal requested.", "", true},
        {"the device's pause", replyFrame("M", "pause"), Addressee::nobody, "pause", "", "Terminal is paused.", ""},
        {"dropped, its paused metadata told all the same", paused(withoutOperation(replyFrame("M", "userInfo"))),
         Addressee::nobody, "", "Terminal is paused.", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = read(c.frame);
        ASSERT_TRUE(message);
        // planFrame gathers in one value what routing, the paused metadata and the reply checks
        // decide.
        const FramePlan plan = planFrame(*message);
        EXPECT_EQ(plan.addressee, c.addressee);
        EXPECT_EQ(plan.event ? std::string(rawValue(*plan.event)) : "", c.event);
        EXPECT_EQ(plan.logoutReason.has_value(), plan.event == NetworkEvent::logout);
        EXPECT_EQ(plan.pausedReason.value_or(""), c.paused);
        EXPECT_EQ(plan.failInFlightReason.value_or(""), c.failure);
        EXPECT_EQ(plan.failsSession, c.failsSession);
        // Three states are told apart: no result, a reply, and a failure with its description.
        const std::string result = !plan.result    ? ""
                                   : *plan.result ? "reply"
                                                  : plan.result->error().description();
        const std::string expected = std::string(c.result);
        // The expected reasons are written without the common prefix, which is added here.
        EXPECT_EQ(result, expected.empty() || expected == "reply"
                              ? expected
                              : "Failed to receive a response. Reason: " + expected);
        // Only a frame that reaches someone carries the id.
        if (c.addressee != Addressee::nobody) {
            EXPECT_EQ(plan.id, "M");
        }
    }
}

}  // namespace
}  // namespace zelcora
