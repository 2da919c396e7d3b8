// Login sessions under seeded random sequences, on a device over a scripted
// WebSocket client: logins by one-time password and by JWT, verifications,
// restores, terminal connections, logouts, forced logouts and the device's own
// logout (with and without new metadata) and busy replies, the device
// answering in any order, late or twice, and the application starting new
// work from its handlers and callbacks. After every step and at quiescence the
// rules that hold whatever the order are checked: every handler is answered
// once; each session that ends is told once, naming its own user and
// terminal; what joined a session before its end ends with it; no terminal of
// an ended session stays connected unless that session was JWT; what the
// application makes once an end has begun is a session of its own; the
// current session has never ended. A failing sequence prints its seed and its
// steps; ZELCORA_SESSION_MODEL_SEED replays one seed.

#include "Authentication/AuthenticationAccess.hpp"
#include "Connectivity/DeviceAccess.hpp"
#include "Networking/ScriptedTransport.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"
#include "Utilities/ScopedPhoneFacts.hpp"

#include <zelcora/DebugConsole.hpp>
#include <zelcora/ZelcoraDevice.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using testsupport::drain;
using testsupport::ManualClock;
using testsupport::ScriptedClients;
namespace bj = boost::json;

// The sequences run in four parts, side by side under CTest. An unoptimised,
// instrumented build runs each sequence some ten times slower.
constexpr std::uint64_t modelParts = 4;
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr std::uint64_t modelSequencesPerPart = 500;
#else
constexpr std::uint64_t modelSequencesPerPart = 1250;
#endif
constexpr int modelSteps = 40;
constexpr double modelRequestTimeout = 5.0;

std::string tokenOrNone(const auto& object) { return object ? object->token() : "none"; }

class SessionModel {
    using Access = internal::Access<ZelcoraAuthentication>;
    using Session = Access::Session;

public:
    explicit SessionModel(std::uint64_t seed) : random_(seed) {
        device_ = internal::Access<ZelcoraDevice>::create("10.0.0.5", 8080, std::nullopt, clients_.factory(), clock_);
        device_->connect(1.0, [](bool) {});
        clients_.emit(WebSocketEvent::Kind::connected);
        device_->onLogout = [this](const auto& user, const auto& terminal, LogoutReason reason) {
            onLogout(user, terminal, reason);
        };
        device_->onTerminalDisconnect = [this](const std::optional<std::string>& terminal) {
            ASSERT_FALSE(toldTerminals_.empty()) << "onTerminalDisconnect without an end";
            EXPECT_EQ(terminal.value_or("none"), toldTerminals_.back());
            toldTerminals_.pop_back();
        };
        device_->onStatusChange = [this](const DeviceStatus&) { onStatusChange(); };
        drain();
        observe();
    }

    // What the connection still owes is answered on the queue, while the
    // handlers' counters live; the connection goes on a later turn than the device.
    ~SessionModel() {
        device_.reset();
        drain();
        drain();
    }

    void run() {
        for (int step = 0; step < modelSteps && !::testing::Test::HasFailure(); ++step) {
            takeStep();
            settle();
        }
        // Quiescence: the device answers everything left, in any order; what
        // still waits then times out.
        note("quiescence");
        while (!::testing::Test::HasFailure() && answerSomething()) settle();
        clock_.advance(std::chrono::seconds(10));
        settle();
        for (const auto& handler : handlers_) EXPECT_EQ(*handler.answers, 1) << handler.name << " answered";
    }

    const std::vector<std::string>& steps() const { return steps_; }

private:
    struct Handler {
        std::string name;
        std::shared_ptr<int> answers;
    };

    ZelcoraAuthentication& auth() { return *device_->auth(); }
    const std::shared_ptr<Session>& current() { return Access::currentSession(auth()); }
    bool chance(int percent) { return std::uniform_int_distribution<int>(1, 100)(random_) <= percent; }
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
    void note(std::string step) { steps_.push_back(std::string(depth_ * 2, ' ') + std::move(step)); }

    // ---- what the application does --------------------------------------

    void takeStep() {
        switch (pick(14)) {
            case 0: return loginByMobile();
            case 1: return loginByJWT();
            case 2: return verify();
            case 3: return restoreTerminal();
            case 4: return restoreUser();
            case 5:
            case 6: return connectToTerminal();
            case 7: return logout();
            case 8: return forceLogout();
            case 9: return deviceLogout();
            case 10: return askUserInfo();
            case 11: return metadataUpdate();
            default:
                if (chance(10)) {
                    note("time passes");
                    clock_.advance(std::chrono::seconds(6));
                    return;
                }
                answerSomething();
                return;
        }
    }

    // Something the application does from a handler or callback, at times;
    // `ending` is the session whose end has begun there, if any.
    void react(const std::shared_ptr<Session>& ending) {
        if (depth_ > 1 || !chance(40)) return;
        switch (pick(7)) {
            case 0:
            case 1: {
                restoreTerminal();
                // Once an end has begun, a restore is a session of its own.
                if (ending) {
                    EXPECT_NE(current(), ending) << "a restore joined a session whose end had begun";
                }
                return;
            }
            case 2:
                restoreUser();
                if (ending) {
                    EXPECT_NE(current(), ending) << "a restored user joined a session whose end had begun";
                }
                return;
            case 3: return loginByJWT();
            case 4: return loginByMobile();
            case 5: return logout();
            default: return forceLogout();
        }
    }

    std::string someUserToken() { return "user-" + std::to_string(pick(3)); }

    void loginByMobile() {
        note("login by mobile");
        device_->login(LoginMethod::mobile("+96650000000" + std::to_string(pick(3))), false, 30, modelRequestTimeout,
                       counted<AuthenticationObjects>("mobile login"));
    }

    void loginByJWT() {
        note("login by JWT");
        device_->login(LoginMethod::jwt("jwt-" + std::to_string(pick(3))), false, 30, modelRequestTimeout,
                       counted<AuthenticationObjects>("JWT login", [this](const AuthenticationObjects& objects) {
                           if (objects.terminal()) joined(objects.terminal());
                       }));
    }

    void verify() {
        note("verify");
        auth().verify("123456", false, 30, modelRequestTimeout, counted<std::shared_ptr<ZelcoraUser>>("verification"));
    }

    void restoreTerminal() {
        const bool isJWT = chance(30);
        const std::string user = current()->user && chance(50) ? current()->user->token() : someUserToken();
        note(std::string("restore a terminal") + (isJWT ? " as JWT" : "") + " for " + user);
        const auto before = current();
        const bool joins = !Access::isEnding(auth(), *before);
        const auto terminal = device_->terminal(newTerminalToken(), user, isJWT);
        joined(terminal);
        EXPECT_TRUE(terminal->isConnected());
        EXPECT_TRUE(current()->user && current()->user->isLoggedIn());
        if (joins) {
            EXPECT_EQ(current(), before) << "a restore left a session whose end had not begun";
        }
    }

    void restoreUser() {
        note("restore a user");
        const auto user = device_->user(someUserToken());
        observe();
        EXPECT_TRUE(user->isLoggedIn());
        EXPECT_EQ(current()->user, user);
    }

    void connectToTerminal() {
        note("connect to a terminal");
        device_->connectToTerminal("T" + std::to_string(pick(5)), someUserToken(), false, 30, modelRequestTimeout,
                                   counted<std::shared_ptr<ZelcoraTerminal>>(
                                       "terminal connection",
                                       [this](const std::shared_ptr<ZelcoraTerminal>& terminal) { joined(terminal); }));
    }

    void logout() {
        note("logout");
        const auto sentFor = current();
        const bool sends = auth().user() != nullptr;
        device_->logout(false, 30, modelRequestTimeout, counted<bool>("logout", [this, sentFor, sends](bool) {
                            ASSERT_TRUE(sends) << "a logout without a user succeeded";
                            // Its success ends the session it was sent for, by now or
                            // right after this handler.
                            endsBy_.push_back(sentFor);
                            react(sentFor->endedBy ? nullptr : sentFor);
                        }));
    }

    void forceLogout() {
        note("forced logout");
        const auto session = current();
        const bool ends = auth().user() != nullptr;
        device_->forceLogout();
        if (ends) {
            EXPECT_TRUE(session->endedBy) << "a forced logout left its session";
        }
    }

    void askUserInfo() {
        // The current user's, or any earlier one's: a logged-out user refuses at once.
        if (users_.empty()) return;
        note("user info");
        users_[pick(static_cast<int>(users_.size()))]->getInfo(false, 30, modelRequestTimeout,
                                                                counted<UserInfo>("user info"));
    }

    // ---- what the device does ---------------------------------------------

    void deviceLogout() {
        const bool withMetadata = chance(60);
        note(std::string("the device logs out") + (withMetadata ? ", with new metadata" : ""));
        bj::object header{{"id", "device-logout"}, {"type", "request"}, {"operation", "logout"}};
        if (withMetadata) header["metadata"] = newMetadata();
        emitEnding(bj::object{{"header", std::move(header)}});
    }

    void metadataUpdate() {
        note("new metadata");
        clients_.frame(bj::object{{"header", bj::object{{"metadata", newMetadata()}}}});
    }

    // A frame that ends the session it finds: the current one as it comes.
    void emitEnding(const bj::object& frame) {
        const auto found = current();
        frameEnds_ = found;
        clients_.frame(frame);
        frameEnds_.reset();
        EXPECT_TRUE(found->endedBy) << "the frame's session did not end";
    }

    // Answers one request the device has not answered yet, maybe twice, maybe
    // busy; false when none is left.
    bool answerSomething() {
        const auto& written = clients_.last().written;
        std::vector<std::size_t> open;
        for (std::size_t n = 0; n < written.size(); ++n) {
            if (!answered_.count(n)) open.push_back(n);
        }
        if (open.empty()) return false;
        const std::size_t n = open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))];
        answered_.insert(n);
        const bj::object request = bj::parse(written[n]).as_object();
        const std::string operation(request.at("header").at("operation").as_string());
        if (operation == "pong") return true;
        bj::object header{{"id", request.at("header").at("id")}, {"type", "request"}, {"operation", operation}};
        if (chance(30)) header["metadata"] = newMetadata();
        const bool busy = chance(5);
        if (busy) header["authInfo"] = bj::object{{"status", "busy"}};
        const bj::object frame{{"header", std::move(header)}, {"payload", replyTo(operation, request)}};
        note("the device answers " + operation + (busy ? ", busy" : ""));
        if (busy) {
            emitEnding(frame);
        } else {
            clients_.frame(frame);
        }
        if (chance(10)) {
            note("  and again");
            clients_.frame(frame);
        }
        return true;
    }

    std::string replyTo(const std::string& operation, const bj::object& request) {
        if (chance(15)) return R"({"status":"failure","error":{"type":"serverError","message":"no"}})";
        bj::object response;
        if (operation == "authenticate") {
            if (request.at("payload").at("authMethod") != "jwt") return R"({"status":"success"})";
            response["userToken"] = someUserToken();
            if (chance(60)) response["terminalToken"] = newTerminalToken();
        } else if (operation == "verify") {
            response["userToken"] = someUserToken();
            response["userInfo"] = bj::object{{"name", "Someone"}};
        } else if (operation == "connectToTerminal") {
            response["userToken"] = request.at("header").at("authInfo").at("userToken");
            response["terminalToken"] = newTerminalToken();
        } else if (operation == "userInfo") {
            response["userInfo"] = bj::object{{"name", "Someone"}};
        } else {
            return R"({"status":"success"})";
        }
        return bj::serialize(bj::object{{"status", "success"}, {"response", std::move(response)}});
    }

    bj::object newMetadata() {
        auto metadata = testsupport::deviceMetadata();
        metadata["battery_level"] = std::to_string(++battery_);
        return metadata;
    }

    std::string newTerminalToken() { return "term-" + std::to_string(++terminalTokens_); }

    // ---- what the application hears -----------------------------------------

    template <class T>
    AuthHandler<T> counted(std::string name, std::function<void(const T&)> onSuccess = nullptr) {
        auto answers = std::make_shared<int>(0);
        handlers_.push_back({name, answers});
        return [this, name, answers, onSuccess](AuthResult<T> result) {
            ++*answers;
            EXPECT_EQ(*answers, 1) << name << " answered twice";
            observe();
            if (result && onSuccess) {
                ++depth_;
                onSuccess(*result);
                --depth_;
            }
        };
    }

    void onLogout(const std::optional<std::string>& user, const std::optional<std::string>& terminal,
                  LogoutReason reason) {
        observe();
        // Exactly one session has ended since the last end was told: this one.
        std::vector<std::shared_ptr<Session>> ended;
        for (const auto& session : sessions_) {
            if (session->endedBy && !told_.count(session.get())) ended.push_back(session);
        }
        ASSERT_EQ(ended.size(), 1u) << "onLogout must tell one end, of one session";
        const auto& session = ended.front();
        told_.insert(session.get());
        EXPECT_EQ(user.value_or("none"), tokenOrNone(session->user));
        EXPECT_EQ(terminal.value_or("none"), tokenOrNone(session->terminal));
        EXPECT_EQ(reason, *session->endedBy);
        toldTerminals_.push_back(terminal.value_or("none"));
        ++depth_;
        react(session);
        --depth_;
    }

    void onStatusChange() {
        observe();
        ++depth_;
        // While the frame that carries it ends a session, that one's end has begun.
        react(frameEnds_);
        --depth_;
    }

    // ---- the rules ------------------------------------------------------------

    // Notes the current session, and every user the application could use.
    void observe() {
        const auto& session = current();
        if (seen_.insert(session.get()).second) sessions_.push_back(session);
        if (session->user && seenUsers_.insert(session->user.get()).second) users_.push_back(session->user);
    }

    // A terminal the application just got is the current session's.
    void joined(const std::shared_ptr<ZelcoraTerminal>& terminal) {
        observe();
        if (!seenTerminals_.insert(terminal.get()).second) return;  // shown again, not joined
        terminals_.push_back(terminal);  // kept, so that no later one takes its address
        lastJoined_[current().get()] = terminal;
    }

    // What the application's main loop does between events, then the rules.
    void settle() {
        drain();
        observe();
        EXPECT_FALSE(current()->endedBy) << "the current session has ended";
        EXPECT_EQ(auth().user(), current()->user);
        EXPECT_EQ(auth().terminal(), current()->terminal);
        EXPECT_TRUE(toldTerminals_.empty()) << "onLogout without onTerminalDisconnect";
        for (const auto& session : endsBy_) EXPECT_TRUE(session->endedBy) << "a logout's success left its session";
        for (const auto& session : sessions_) {
            if (session->endedBy && session->terminal) {
                EXPECT_NE(current()->terminal, session->terminal) << "the current session shows an ended one's terminal";
            }
            // The terminal that last joined a session is its terminal, at its end too.
            if (auto found = lastJoined_.find(session.get()); found != lastJoined_.end()) {
                EXPECT_EQ(tokenOrNone(session->terminal), found->second->token())
                    << "a terminal that joined a session is not its terminal";
                EXPECT_EQ(session->terminal, found->second);
            }
            if (!session->endedBy) continue;
            EXPECT_TRUE(told_.count(session.get())) << "a session ended without onLogout";
            if (session->user) {
                EXPECT_FALSE(session->user->isLoggedIn());
            }
            if (session->terminal && !session->isJWT) {
                EXPECT_FALSE(session->terminal->isConnected()) << "the terminal of an ended session is connected";
            }
        }
    }

    std::mt19937_64 random_;
    ManualClock clock_;
    ScriptedClients clients_;
    std::shared_ptr<ZelcoraDevice> device_;

    std::vector<std::string> steps_;
    std::vector<Handler> handlers_;
    std::set<std::size_t> answered_;
    int depth_ = 0;
    int battery_ = 0;
    int terminalTokens_ = 0;

    std::vector<std::shared_ptr<Session>> sessions_;
    std::set<const Session*> seen_;
    std::set<const Session*> told_;
    std::vector<std::shared_ptr<ZelcoraUser>> users_;
    std::set<const ZelcoraUser*> seenUsers_;
    std::set<const ZelcoraTerminal*> seenTerminals_;
    std::vector<std::shared_ptr<ZelcoraTerminal>> terminals_;
    std::map<const Session*, std::shared_ptr<ZelcoraTerminal>> lastJoined_;
    std::vector<std::string> toldTerminals_;
    std::vector<std::shared_ptr<Session>> endsBy_;
    std::shared_ptr<Session> frameEnds_;
};

class SessionModelTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SessionModelTest, EverySessionEndsOnceWithWhatJoinedItWhateverTheOrder) {
    std::uint64_t first = GetParam() * modelSequencesPerPart + 1;
    std::uint64_t count = modelSequencesPerPart;
    if (const char* seed = std::getenv("ZELCORA_SESSION_MODEL_SEED")) {
        if (GetParam() != 0) GTEST_SKIP() << "replaying one seed";
        first = std::strtoull(seed, nullptr, 10);
        count = 1;
    }
    testsupport::ScopedRecordingTelemetry telemetry;
    // Thousands of sequences: no console, and no look-up of the phone's address per message.
    ScopedPhoneFacts phone("192.0.2.10");
    setDebugSink(discardDebugLine);
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        std::vector<std::string> steps;
        {
            SessionModel model(seed);
            model.run();
            steps = model.steps();
        }
        telemetry.journal->events.clear();
        telemetry.journal->order.clear();
        if (::testing::Test::HasFailure()) {
            std::string trace;
            for (const auto& step : steps) trace += "\n  " + step;
            ADD_FAILURE() << "seed " << seed << " (ZELCORA_SESSION_MODEL_SEED=" << seed << " replays it):" << trace;
            break;
        }
    }
    setDebugSink({});
}

INSTANTIATE_TEST_SUITE_P(Seeds, SessionModelTest, ::testing::Range<std::uint64_t>(0, modelParts));

}  // namespace
}  // namespace zelcora
