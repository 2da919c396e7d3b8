// Login sessions against a model of them. The test keeps its own account of
// the sessions (who is logged in, on which terminal, of which kind, whether
// and why each ended), of every request (the session it was sent in, when it
// times out, whether the device will ever answer it, what it must hear) and
// of every user and terminal object (whether it must be logged in or
// connected), and derives every expectation from that account and the rules
// below; it asks the SDK only what the application sees. The application and
// the device act in random order through the public API on a device over a
// scripted WebSocket client: logins, verifications, restores, terminal
// connections, logouts, forced logouts, clearTerminal, disconnections from a
// terminal (the terminal's own and the user's), user info and purchases;
// replies in any order, late, twice, failing, busy, saying the terminal is
// disconnected, with new metadata, or never; the device's own logout; time
// passing. Callbacks start new work, and any of them may throw while a frame
// is handled or a forced logout or a disconnection is told, one inside
// another, more than one at a time. The rows of the reviews run as fixed
// sequences through the same model.
//
// The rules:
//  - A session is current until it ends or a login opens another. A user or
//    terminal that the application restores joins the current session unless
//    its end has begun; then it opens a session of its own. A session opened
//    by a restore or a terminal connection, with nothing in it yet, is of the
//    kind of the last login or restore. A terminal connected into a session
//    with no user brings a user of the connection's user token.
//  - A login that opens a session while the current one's end has not begun
//    replaces it without ending it: the new session carries the one it
//    replaced, and what that one carried. Every end of the new session ends
//    those too, untold: their users logged out, their terminals not connected
//    unless they were JWT sessions; and fails their requests exactly as it
//    fails its own.
//  - A request of a user or terminal belongs to the session that user or
//    terminal joined, while that session lasts; any other (and one whose
//    sender's session has ended) to the session current when it was sent; a
//    login's (authenticate, verify) to none.
//  - The end of a logout is decided when the frame of its success reply
//    comes, before its metadata is told; the device's logout and a busy reply
//    end the session current when their frame comes. The end names and ends
//    the terminal the session had when it was decided.
//  - An end marks the session's user logged out and, unless the session is a
//    JWT one, its terminal not connected; it is told once (onLogout, then
//    onTerminalDisconnect), with the session's tokens.
//  - A logout's success fails every request of its session still waiting but
//    the other logouts sent for it, whether the session ended now or before;
//    the device's logout fails every request of the session it ends; a busy
//    reply fails its own request; a forced logout fails nothing. A terminal
//    connection whose session ended before its reply fails with that end.
//  - The device's logout and a busy reply log out every user object that
//    listens by then (one made in the same turn does not yet), in no set
//    order beside the device's own end: while that end is told, such a user
//    may have heard it or not.
//  - A frame is handled whole whatever its callbacks throw: its metadata is
//    told, its reply reaches its request, its end is told whole, every user
//    that listens hears the device's logout or a busy status, and the
//    requests it fails fail; then the first exception goes on. So is a
//    forced logout's end, and a logout's end when its own handler throws.
//  - An end of a terminal ends the terminal the session showed when it was
//    decided: for a reply saying the terminal is disconnected, and for the
//    success of a disconnection (the terminal's or the user's), when the
//    frame came; for a disconnection asked of a terminal no longer
//    connected, at the call. It drops that terminal if the current session
//    still shows it, marks it not connected and tells onTerminalDisconnect
//    with its token; what a callback or handler restores meanwhile stays
//    current and connected. Every terminal that listens (one made in the
//    same turn does not yet) is marked not connected too, before or after
//    the telling. It fails nothing but the request its reply answers.
//  - What no end fails is answered by its reply or times out.
//
// A failing sequence prints its seed and steps; ZELCORA_SESSION_MODEL_SEED
// replays one seed.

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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora {
namespace {

using testsupport::drain;
using testsupport::ManualClock;
using testsupport::ScriptedClients;
namespace bj = boost::json;

// The sequences run in parts, side by side under CTest. An unoptimised,
// instrumented build runs each sequence many times slower.
constexpr std::uint64_t modelParts = 4;
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr std::uint64_t modelSequencesPerPart = 500;
#else
constexpr std::uint64_t modelSequencesPerPart = 2500;
#endif
constexpr int modelSteps = 40;
constexpr double modelTimeout = 5.0;
// A purchase waits for the card, and the device holds it back.
constexpr double purchaseTimeout = 90.0;

std::string loggedOutText(const std::string& reason) {
    return "Failed to receive a response. Reason: User has logged out. Case: " + reason;
}
const std::string timedOutText = "Request timed out. Reason: Processing time exceeded set timeout.";
const std::string deviceRefusalText = "Server error. Reason: no.";
const std::string deviceRefusal = R"({"status":"failure","error":{"type":"serverError","message":"no"}})";

// Numbered within its step: the first one thrown is the one that goes on.
struct Thrown : std::runtime_error {
    explicit Thrown(int number) : std::runtime_error("the application threw"), number(number) {}
    int number;
};

enum class Kind {
    mobileLogin,
    jwtLogin,
    verify,
    connect,
    logout,
    userInfo,
    purchase,
    terminalDisconnect,
    userDisconnect,
};

const char* operationOf(Kind kind) {
    switch (kind) {
        case Kind::mobileLogin:
        case Kind::jwtLogin: return "authenticate";
        case Kind::verify: return "verify";
        case Kind::connect: return "connectToTerminal";
        case Kind::logout: return "forget";
        case Kind::userInfo: return "userInfo";
        case Kind::purchase: return "purchase";
        case Kind::terminalDisconnect:
        case Kind::userDisconnect: return "disconnectFromTerminal";
    }
    return "";
}

// Where the application reacts, or throws.
enum class Callback {
    logoutHandler,
    disconnectionHandler,
    onLogout,
    onTerminalDisconnect,
    onStatusChange,
    otherHandler,
};

enum class Reaction {
    none,
    restoreTerminal,
    restoreTerminalAsJWT,
    restoreUser,
    loginByJWT,
    loginByMobile,
    logout,
    forceLogout,
    clearTerminal,
    userInfo,
    purchase,
    connect,
    disconnectTerminal,
    disconnectFromTerminal,
    fail,  // throws
};

// How the device answers a request.
struct Answer {
    bool succeeds = true;
    bool busy = false;
    bool terminalGone = false;  // its status says the terminal is disconnected
    bool metadata = false;
    bool twice = false;
    bool withTerminal = true;  // a JWT login's reply
};

class SessionModel {
public:
    struct Person {
        std::string token;
        std::shared_ptr<ZelcoraUser> object;
        bool loggedIn = true;
        int born = 0;  // the step that made it: it listens from the next one on
        int session = -1;  // the one it joined
    };
    struct Till {
        std::string token;
        std::shared_ptr<ZelcoraTerminal> object;
        bool connected = true;
        int born = 0;
        int session = -1;
    };
    struct Session {
        int user = -1;
        int terminal = -1;
        bool isJWT = false;
        std::vector<int> replaced;  // by logins without a logout, oldest first
        std::optional<std::string> ended;  // why, as the callbacks tell it
        // Its end has begun in the frame being delivered, with this terminal.
        bool ending = false;
        int decided = -1;
        std::uint64_t loginDataUpTo = 0;
    };
    struct Request {
        Kind kind;
        std::string id;
        std::optional<int> session;
        TimePoint deadline;
        bool held = false;     // the device never answers it
        bool replied = false;  // the device has sent its reply
        bool done = false;     // what it must hear is known
        std::string expected;
        std::vector<std::string> heard;
        std::uint64_t loginDataUpTo = 0;  // a logout's
        std::string userToken;            // a connection's
    };

    explicit SessionModel(std::uint64_t seed, bool scripted = false) : random_(seed), scripted_(scripted) {
        device_ = internal::Access<ZelcoraDevice>::create("10.0.0.5", 8080, std::nullopt, clients_.factory(), clock_);
        device_->connect(1.0, [](bool) {});
        clients_.emit(WebSocketEvent::Kind::connected);
        device_->onLogout = [this](const auto& user, const auto& terminal, LogoutReason reason) {
            onLogout(user, terminal, reason);
        };
        device_->onTerminalDisconnect = [this](const std::optional<std::string>& terminal) {
            onTerminalDisconnect(terminal);
        };
        device_->onStatusChange = [this](const DeviceStatus&) { onStatusChange(); };
        sessions_.push_back(Session{});
        drain();
    }

    // What the connection still owes is answered on the queue, while the
    // handlers' records live; the connection goes on a later turn than the device.
    ~SessionModel() {
        device_->onLogout = nullptr;
        device_->onTerminalDisconnect = nullptr;
        device_->onStatusChange = nullptr;
        device_.reset();
        drain();
        drain();
    }

    void run() {
        for (int step = 0; step < modelSteps && !::testing::Test::HasFailure(); ++step) randomStep();
        quiesce();
    }

    // The device answers everything it will, then time passes: what is left
    // times out.
    void quiesce() {
        if (::testing::Test::HasFailure()) return;
        note("quiescence");
        while (!::testing::Test::HasFailure()) {
            const int r = someUnanswered();
            if (r < 0) break;
            act([&] { answer(r, randomAnswer(r)); });
        }
        act([&] { timePasses(std::chrono::seconds(100)); });
        for (const Request& request : requests_) {
            EXPECT_TRUE(request.done) << describe(request) << " never answered";
        }
    }

    const std::vector<std::string>& steps() const { return steps_; }

    // ---- what the application does ---------------------------------------------

    void loginByMobile() { login(false, LoginMethod::mobile("+96650000000" + std::to_string(pick(3)))); }
    void loginByJWT() { login(true, LoginMethod::jwt("jwt-" + std::to_string(pick(3)))); }

    // A login keeps its data and decides how the next login reply reads.
    void login(bool isJWT, const LoginMethod& method) {
        note(isJWT ? "login by JWT" : "login by mobile");
        authAction_ = isJWT ? AuthAction::jwtLogin : AuthAction::login;
        loginData_ = LoginData{isJWT, ++loginDataSerial_};
        const int r = open(isJWT ? Kind::jwtLogin : Kind::mobileLogin, std::nullopt, modelTimeout);
        sent(r, [&] { device_->login(method, false, 30, modelTimeout, objectsHandler(r)); });
    }

    void verify() {
        note("verify");
        const int r = open(Kind::verify, std::nullopt, modelTimeout);
        auto call = [&] {
            device_->auth()->verify("123456", false, 30, modelTimeout,
                                    [this, r](AuthResult<std::shared_ptr<ZelcoraUser>> result) {
                                        Seen seen;
                                        if (result) {
                                            seen.text = "user " + (*result)->token();
                                            seen.user = *result;
                                        } else {
                                            seen.text = result.error().description();
                                        }
                                        heard(r, std::move(seen));
                                    });
        };
        if (!loginData_) return refused(r, "Failed to send the request. Reason: Invalid request.", call);
        sent(r, call);
    }

    void restoreTerminal(bool isJWT, const std::string& userToken) {
        note(std::string("restore a terminal") + (isJWT ? " as JWT" : "") + " for " + userToken);
        authAction_ = isJWT ? AuthAction::jwtLogin : AuthAction::login;
        const int s = joinable();
        sessions_[s].isJWT = isJWT;
        const bool makesUser = sessions_[s].user < 0;
        const auto terminal = device_->terminal(newTerminalToken(), userToken, isJWT);
        if (makesUser) sessions_[s].user = bindNewUser(s, userToken, device_->auth()->user());
        sessions_[s].terminal = bindNewTerminal(s, terminal->token(), terminal);
    }

    void restoreUser(const std::string& token) {
        note("restore a user " + token);
        const int s = joinable();
        const auto user = device_->user(token);
        if (sessions_[s].user >= 0) {
            EXPECT_EQ(user.get(), people_[sessions_[s].user].object.get()) << "a restore did not keep the session's user";
            return;
        }
        takeKindOfLastLogin(s);
        sessions_[s].user = bindNewUser(s, token, user);
    }

    void connect(const std::string& terminalID, const std::string& userToken) {
        note("connect to " + terminalID + " for " + userToken);
        const int r = open(Kind::connect, current_, modelTimeout);
        requests_[r].userToken = userToken;
        sent(r, [&] {
            device_->connectToTerminal(terminalID, userToken, false, 30, modelTimeout,
                                       [this, r](AuthResult<std::shared_ptr<ZelcoraTerminal>> result) {
                                           Seen seen;
                                           if (result) {
                                               seen.text = "terminal " + (*result)->token();
                                               seen.terminal = *result;
                                               seen.user = device_->auth()->user();
                                           } else {
                                               seen.text = result.error().description();
                                           }
                                           heard(r, std::move(seen));
                                       });
        });
    }

    void logout() {
        note("logout");
        const int r = open(Kind::logout, current_, modelTimeout);
        requests_[r].loginDataUpTo = loginDataSerial_;
        auto call = [&] { device_->logout(false, 30, modelTimeout, trueOrError(r)); };
        if (sessions_[current_].user < 0) return refused(r, "Not logged in.", call);
        sent(r, call);
    }

    void forceLogout() {
        note("forced logout");
        if (sessions_[current_].user < 0) {
            device_->forceLogout();
            return;
        }
        ends_.push_back(End{current_, "Forced.", true});
        // Its callbacks may throw, through here: popped however the telling ends.
        struct Pop {
            SessionModel& model;
            bool mayThrowBefore;
            ~Pop() {
                model.mayThrow_ = mayThrowBefore;
                model.popEnd();
            }
        } pop{*this, std::exchange(mayThrow_, true)};
        device_->forceLogout();
    }

    void clearTerminal() {
        note("clear the terminal");
        sessions_[current_].terminal = -1;
        device_->clearTerminal();
    }

    void userInfo(int person) {
        if (person < 0 || person >= static_cast<int>(people_.size())) return;
        note("user info of " + people_[person].token);
        const int r = open(Kind::userInfo, sessionOfSender(people_[person].session), modelTimeout);
        askedOfUser(person, r, [&] {
            people_[person].object->getInfo(false, 30, modelTimeout, [this, r](AuthResult<UserInfo> result) {
                heard(r, Seen{result ? "info " + result->name() : result.error().description()});
            });
        });
    }

    // A request of a user: refused once the user is logged out, either way
    // while it may be hearing that it is.
    template <class Call>
    void askedOfUser(int person, int r, Call call) {
        const std::string loggedOut = "Failed to send the request. Reason: User is logged out.";
        if (!people_[person].loggedIn) return refused(r, loggedOut, call);
        if (mayHaveHeardTheEnd(person)) return sentOrRefused(r, loggedOut, call);
        sent(r, call);
    }

    AuthHandler<bool> trueOrError(int r) {
        return [this, r](AuthResult<bool> result) {
            heard(r, Seen{result ? std::string(*result ? "true" : "false") : result.error().description()});
        };
    }

    void purchase(int till) {
        if (till < 0 || till >= static_cast<int>(tills_.size())) return;
        note("purchase on " + tills_[till].token);
        const int r = open(Kind::purchase, sessionOfSender(tills_[till].session), purchaseTimeout);
        requests_[r].held = true;
        auto job = tills_[till].object->purchase("job-" + std::to_string(r), "ref", 12.5, false, false, false, 30,
                                                 purchaseTimeout);
        jobs_.push_back(job);
        auto call = [&] {
            job->start([this, r](auto result) {
                heard(r, Seen{result ? std::string("purchased") : result.error().description()});
            });
        };
        const std::string notConnected = "Failed to send the request. Reason: Terminal is not connected.";
        if (!tills_[till].connected) return refused(r, notConnected, call);
        if (mayHaveHeardTheTerminalEnd(till)) return sentOrRefused(r, notConnected, call);
        sent(r, call);
    }

    // The terminal's own disconnection: a request while it is connected; once
    // it is not, an end of the terminal shown now, told before the call
    // answers true and returns.
    void disconnectTerminal(int till) {
        if (till < 0 || till >= static_cast<int>(tills_.size())) return;
        note("disconnect " + tills_[till].token);
        const int r = open(Kind::terminalDisconnect, sessionOfSender(tills_[till].session), modelTimeout);
        auto call = [&] { tills_[till].object->disconnect(false, 30, modelTimeout, trueOrError(r)); };
        if (tills_[till].connected && !mayHaveHeardTheTerminalEnd(till)) return sent(r, call);
        // Not connected, or it may have heard that it is not: asked of the
        // terminal, the end may come from the call itself.
        const std::size_t before = clients_.last().written.size();
        const std::size_t told = told_.size();
        told_.push_back(Told{true, sessions_[current_].terminal, tokenOf(sessions_[current_].terminal)});
        const bool mayThrowBefore = std::exchange(mayThrow_, true);
        // Answered within the call when nothing is asked of the device; a
        // request is written first, before anything can call back.
        const auto outcome = [&, mayThrowBefore] {
            mayThrow_ = mayThrowBefore;
            if (!requests_[r].heard.empty()) {
                expect(requests_[r], "true");
                EXPECT_EQ(told_.size(), told) << "the disconnection of a terminal no longer connected was not told";
            } else if (clients_.last().written.size() == before) {
                ADD_FAILURE() << describe(requests_[r]) << " was neither answered nor sent";
                requests_[r].done = true;
            } else {
                EXPECT_TRUE(tills_[till].connected) << "a terminal no longer connected asked the device";
                EXPECT_EQ(told_.size(), told + 1) << "a disconnection sent to the device was told at once";
                keepSent(r, before);
            }
            told_.resize(told);
        };
        callThen(call, outcome);
    }

    // The user's disconnection from the terminal the device holds for it.
    void disconnectFromTerminal(int person) {
        if (person < 0 || person >= static_cast<int>(people_.size())) return;
        note("disconnect " + people_[person].token + " from its terminal");
        const int r = open(Kind::userDisconnect, sessionOfSender(people_[person].session), modelTimeout);
        askedOfUser(person, r, [&] {
            people_[person].object->disconnectFromCurrentTerminal(false, 30, modelTimeout, trueOrError(r));
        });
    }

    // ---- what the device does -------------------------------------------------------

    // Answers request `r` (again, if it did already).
    void answer(int r, const Answer& how) {
        Request& request = requests_[r];
        request.replied = true;
        const bj::object sentFrame = bj::parse(clients_.last().written.at(frameOf(r))).as_object();
        Frame frame;
        frame.replyTo = r;
        frame.answer = how;
        bj::object header{{"id", request.id}, {"type", "request"}, {"operation", operationOf(request.kind)}};
        if (how.metadata) header["metadata"] = newMetadata();
        if (how.busy) header["authInfo"] = bj::object{{"status", "busy"}};
        if (how.terminalGone) header["authInfo"] = bj::object{{"status", "terminalDisconnected"}};
        frame.payload = replyTo(request, sentFrame, how, frame);
        note("the device answers " + describe(request) + (how.succeeds ? "" : ", failing") + (how.busy ? ", busy" : "") +
             (how.terminalGone ? ", its terminal disconnected" : "") + (how.metadata ? ", with new metadata" : ""));
        const bj::object message{{"header", std::move(header)}, {"payload", frame.payload}};
        deliver(std::move(frame), message);
        if (how.twice) {
            note("  and again");
            Frame again;
            again.repeat = true;
            again.answer = how;
            deliver(std::move(again), message);
        }
    }

    void deviceLogout(bool withMetadata) {
        note(std::string("the device logs out") + (withMetadata ? ", with new metadata" : ""));
        bj::object header{{"id", "device-logout"}, {"type", "request"}, {"operation", "logout"}};
        if (withMetadata) header["metadata"] = newMetadata();
        Frame frame;
        frame.deviceLogout = true;
        frame.answer.metadata = withMetadata;
        deliver(std::move(frame), bj::object{{"header", std::move(header)}});
    }

    void metadataUpdate() {
        note("new metadata");
        Frame frame;
        frame.answer.metadata = true;
        deliver(std::move(frame), bj::object{{"header", bj::object{{"metadata", newMetadata()}}}});
    }

    void timePasses(std::chrono::seconds seconds) {
        note("time passes: " + std::to_string(seconds.count()) + " s");
        clock_.advance(seconds);
        for (Request& request : requests_) {
            if (!request.done && request.deadline <= clock_.now()) expect(request, timedOutText);
        }
    }

    // What the application does next in the callback of that kind, once
    // (the fixed sequences).
    void script(Callback at, Reaction reaction) { scripted_reactions_.push_back({at, reaction}); }

    // Runs one step: its action, then the rules.
    template <class Action>
    void act(Action action) {
        thrown_ = 0;
        std::optional<int> caught;
        try {
            action();
        } catch (const Thrown& thrown) {
            caught = thrown.number;
        }
        if (thrown_ > 0) {
            EXPECT_EQ(caught, 1) << "the first exception of " << thrown_ << " did not go on";
        } else {
            EXPECT_FALSE(caught) << "an exception came from nowhere";
        }
        settle();
        ++step_;
    }

    int lastRequest() const { return static_cast<int>(requests_.size()) - 1; }
    // The terminal the current session shows, by the model's account.
    int currentTerminal() const { return sessions_[current_].terminal; }
    int tillCount() const { return static_cast<int>(tills_.size()); }
    int personCount() const { return static_cast<int>(people_.size()); }

private:
    struct Seen {
        std::string text;
        std::shared_ptr<ZelcoraUser> user = nullptr;
        std::shared_ptr<ZelcoraTerminal> terminal = nullptr;
    };
    struct LoginData {
        bool isJWT;
        std::uint64_t serial;
    };
    // An end that the model is inside of, and whether it is told by now.
    struct End {
        int session;
        std::string reason;
        bool armed;
        bool told = false;
    };
    // An onTerminalDisconnect to come: a session's end pushes it as onLogout
    // is told, a terminal's end as it is decided.
    struct Told {
        bool terminalEnd;
        int terminal;  // the terminal a terminal's end ends
        std::string token;
    };
    // The frame being delivered, as the device built it.
    struct Frame {
        std::optional<int> replyTo;
        Answer answer;
        std::string payload;
        std::string userToken;      // a login's or connection's reply
        std::string terminalToken;  // when it brings one
        bool repeat = false;
        bool deviceLogout = false;
        bool replyHeard = false;
        // The terminal the session showed as it came: the one it ends, if it ends one.
        int terminalFound = -1;
        // The session its logout's success, the device's logout or its busy status ends.
        std::optional<int> ends;
        // The device's logout or a busy status: the end it pushed, and whether
        // that end is being told, with it the users that listen.
        std::size_t ownEnd = 0;
        bool usersHearing = false;
    };

    // ---- steps ---------------------------------------------------------------------

    bool chance(int percent) { return std::uniform_int_distribution<int>(1, 100)(random_) <= percent; }
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
    void note(std::string step) { steps_.push_back(std::string(depth_ * 2, ' ') + std::move(step)); }
    std::string someUserToken() { return "user-" + std::to_string(pick(3)); }
    std::string newTerminalToken() { return "term-" + std::to_string(++terminalTokens_); }

    void randomStep() {
        act([&] {
            switch (pick(20)) {
                case 0: return loginByMobile();
                case 1: return loginByJWT();
                case 2: return verify();
                case 3: return restoreTerminal(chance(30), someUserTokenOrCurrent());
                case 4: return restoreUser(someUserToken());
                case 5:
                case 6: return connect("T" + std::to_string(pick(5)), someUserTokenOrCurrent());
                case 7: return logout();
                case 8: return forceLogout();
                case 9: return deviceLogout(chance(60));
                case 10: return userInfo(people_.empty() ? -1 : pick(personCount()));
                case 11: return purchase(tills_.empty() ? -1 : pick(tillCount()));
                case 12: return metadataUpdate();
                case 13: return clearTerminal();
                case 14: return disconnectTerminal(tills_.empty() ? -1 : pick(tillCount()));
                case 15: return disconnectFromTerminal(people_.empty() ? -1 : pick(personCount()));
                default:
                    if (chance(10)) return timePasses(std::chrono::seconds(6));
                    if (const int r = someUnanswered(); r >= 0) answer(r, randomAnswer(r));
                    return;
            }
        });
    }

    std::string someUserTokenOrCurrent() {
        const Session& session = sessions_[current_];
        return session.user >= 0 && chance(50) ? people_[session.user].token : someUserToken();
    }

    int someUnanswered() {
        std::vector<int> open;
        for (int r = 0; r < static_cast<int>(requests_.size()); ++r) {
            if (!requests_[r].held && !requests_[r].replied && !requests_[r].id.empty()) open.push_back(r);
        }
        return open.empty() ? -1 : open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))];
    }

    Answer randomAnswer(int) {
        Answer how;
        if (scripted_) return how;
        how.succeeds = !chance(15);
        how.busy = chance(5);
        how.terminalGone = !how.busy && chance(4);
        how.metadata = chance(30);
        how.twice = chance(10);
        how.withTerminal = chance(60);
        return how;
    }

    // ---- requests --------------------------------------------------------------------

    int open(Kind kind, std::optional<int> session, double timeout) {
        Request request;
        request.kind = kind;
        // A login belongs to the session it opens.
        if (kind != Kind::mobileLogin && kind != Kind::jwtLogin && kind != Kind::verify) request.session = session;
        request.deadline = clock_.now() + toDuration(timeout);
        request.held = !scripted_ && chance(10);
        requests_.push_back(std::move(request));
        return lastRequest();
    }

    // Makes a call that must write the request's frame.
    template <class Call>
    void sent(int r, Call call) {
        const std::size_t before = clients_.last().written.size();
        call();
        if (clients_.last().written.size() != before + 1) {
            ADD_FAILURE() << describe(requests_[r]) << " was not sent";
            requests_[r].done = true;
            return;
        }
        keepSent(r, before);
    }

    void keepSent(int r, std::size_t frame) {
        frames_.push_back({r, frame});
        requests_[r].id = std::string(bj::parse(clients_.last().written[frame]).at("header").at("id").as_string());
    }

    // Makes a call that the rules let go either way: it writes the request's
    // frame, or is refused at once with `text`.
    template <class Call>
    void sentOrRefused(int r, const std::string& text, Call call) {
        const std::size_t before = clients_.last().written.size();
        const auto outcome = [&] {
            const std::size_t after = clients_.last().written.size();
            if (after == before) return expect(requests_[r], text);
            EXPECT_EQ(after, before + 1) << describe(requests_[r]) << " wrote more than its frame";
            keepSent(r, before);
        };
        callThen(call, outcome);
    }

    // Makes `call`, then `after`, however the call ends.
    template <class Call, class After>
    static void callThen(const Call& call, const After& after) {
        try {
            call();
        } catch (...) {
            after();
            throw;
        }
        after();
    }

    // Makes a call that must be refused at once, with `text`.
    template <class Call>
    void refused(int r, const std::string& text, Call call) {
        const std::size_t before = clients_.last().written.size();
        expect(requests_[r], text);
        call();
        EXPECT_EQ(clients_.last().written.size(), before) << describe(requests_[r]) << " was sent";
    }

    std::size_t frameOf(int r) const {
        for (const auto& [request, frame] : frames_) {
            if (request == r) return frame;
        }
        return 0;
    }

    void expect(Request& request, std::string text) {
        if (request.done) return;
        request.done = true;
        request.expected = std::move(text);
    }

    std::string describe(const Request& request) const {
        return std::string(operationOf(request.kind)) + " #" + std::to_string(&request - requests_.data());
    }

    AuthHandler<AuthenticationObjects> objectsHandler(int r) {
        return [this, r](AuthResult<AuthenticationObjects> result) {
            Seen seen;
            if (!result) {
                seen.text = result.error().description();
            } else if (result->authentication()) {
                seen.text = "one-time password sent";
            } else {
                seen.user = result->user();
                seen.terminal = result->terminal();
                seen.text = "user " + (seen.user ? seen.user->token() : "none") + " at " +
                            (seen.terminal ? seen.terminal->token() : "none");
            }
            heard(r, std::move(seen));
        };
    }

    // ---- the device's frames -----------------------------------------------------------

    std::string replyTo(const Request& request, const bj::object& sentFrame, const Answer& how, Frame& frame) {
        if (!how.succeeds) return deviceRefusal;
        bj::object response;
        switch (request.kind) {
            case Kind::mobileLogin: return R"({"status":"success"})";
            case Kind::jwtLogin:
                frame.userToken = someUserToken();
                response["userToken"] = frame.userToken;
                if (how.withTerminal) {
                    frame.terminalToken = newTerminalToken();
                    response["terminalToken"] = frame.terminalToken;
                }
                break;
            case Kind::verify:
                frame.userToken = someUserToken();
                response["userToken"] = frame.userToken;
                response["userInfo"] = bj::object{{"name", "Someone"}};
                break;
            case Kind::connect:
                frame.userToken = std::string(sentFrame.at("header").at("authInfo").at("userToken").as_string());
                frame.terminalToken = newTerminalToken();
                response["userToken"] = frame.userToken;
                response["terminalToken"] = frame.terminalToken;
                break;
            case Kind::userInfo: response["userInfo"] = bj::object{{"name", "Someone"}}; break;
            case Kind::logout:
            case Kind::terminalDisconnect:
            case Kind::userDisconnect:
            case Kind::purchase: return R"({"status":"success"})";
        }
        return bj::serialize(bj::object{{"status", "success"}, {"response", std::move(response)}});
    }

    bj::object newMetadata() {
        auto metadata = testsupport::deviceMetadata();
        metadata["battery_level"] = std::to_string(++battery_);
        return metadata;
    }

    // Delivers a frame, and carries out what the rules say of it once it is
    // handled (or a callback threw out of it).
    void deliver(Frame frame, const bj::object& message) {
        const int found = current_;
        frame.terminalFound = sessions_[found].terminal;
        // A status saying the terminal is disconnected is told after the
        // metadata, whether or not a request waits for the reply.
        if (frame.answer.terminalGone) told_.push_back(Told{true, frame.terminalFound, tokenOf(frame.terminalFound)});
        const int replyTo = frame.repeat || !frame.replyTo ? -1 : *frame.replyTo;
        const bool waits = replyTo >= 0 && !requests_[replyTo].done;
        if (frame.deviceLogout || frame.answer.busy) {
            frame.ends = found;
        } else if (waits && frame.answer.succeeds && !frame.answer.terminalGone &&
                   requests_[replyTo].kind == Kind::logout) {
            frame.ends = *requests_[replyTo].session;
        }
        if (!waits) frame.replyTo = std::nullopt;
        // The end is decided as the frame comes.
        std::size_t endsBefore = ends_.size();
        if (frame.ends) {
            Session& ending = sessions_[*frame.ends];
            if (!ending.ended) {
                ending.ending = true;
                ending.decided = ending.terminal;
                ending.loginDataUpTo = frame.deviceLogout || frame.answer.busy ? loginDataSerial_
                                                                               : requests_[replyTo].loginDataUpTo;
            }
            const std::string reason = frame.deviceLogout ? "Terminal requested." : frame.answer.busy ? "Busy." : "Manual.";
            // The device's logout and a busy status are told after the metadata;
            // a logout's end once its handler has heard.
            frame.ownEnd = ends_.size();
            ends_.push_back(End{*frame.ends, reason, frame.deviceLogout || frame.answer.busy});
        }
        frames_in_hand_.push_back(std::move(frame));
        // Any callback of any frame may throw.
        const bool mayThrowBefore = std::exchange(mayThrow_, true);
        struct Done {
            SessionModel& model;
            std::size_t endsBefore;
            bool mayThrowBefore;
            ~Done() {
                model.mayThrow_ = mayThrowBefore;
                model.handled(endsBefore);
            }
        } done{*this, endsBefore, mayThrowBefore};
        clients_.frame(message);
    }

    // What a frame does once handled.
    void handled(std::size_t endsBefore) {
        Frame frame = std::move(frames_in_hand_.back());
        frames_in_hand_.pop_back();
        if (frame.replyTo && !frame.replyHeard && !frame.answer.busy && !frame.answer.terminalGone) {
            ADD_FAILURE() << "the reply did not reach " << describe(requests_[*frame.replyTo]);
            expect(requests_[*frame.replyTo], "its reply");
        }
        if (frame.answer.busy && frame.replyTo) expect(requests_[*frame.replyTo], loggedOutText("Busy."));
        if (frame.answer.terminalGone && frame.replyTo) {
            expect(requests_[*frame.replyTo], "Failed to receive a response. Reason: Terminal is not connected.");
        }
        if (frame.ends) {
            const int s = *frame.ends;
            if (frame.deviceLogout) {
                failSession(s, "Terminal requested.", false);
            } else if (!frame.answer.busy) {
                failSession(s, "Manual.", true);
            }
            sessions_[s].ending = false;
            while (ends_.size() > endsBefore) popEnd();
        }
        // The device's logout and a busy status log out every user that listens.
        if (frame.deviceLogout || frame.answer.busy) {
            for (Person& person : people_) {
                if (person.born < step_) person.loggedIn = false;
            }
        }
    }

    // The requests of session `s` still waiting fail; its logouts hear their
    // own replies when `sparesLogouts`.
    void failSession(int s, const std::string& reason, bool sparesLogouts) {
        std::vector<int> carried = sessions_[s].replaced;
        carried.push_back(s);
        for (Request& request : requests_) {
            if (request.done || !request.session || request.id.empty()) continue;
            if (std::find(carried.begin(), carried.end(), *request.session) == carried.end()) continue;
            if (sparesLogouts && request.kind == Kind::logout) continue;
            expect(request, loggedOutText(reason));
        }
    }

    void popEnd() {
        const End end = ends_.back();
        ends_.pop_back();
        if (end.armed && !end.told && !sessions_[end.session].ended) {
            ADD_FAILURE() << "the end of a session (" << end.reason << ") was not told";
        }
    }

    // ---- what the application hears ------------------------------------------------------

    void heard(int r, Seen seen) {
        Request& request = requests_[r];
        request.heard.push_back(seen.text);
        Frame* frame = frames_in_hand_.empty() ? nullptr : &frames_in_hand_.back();
        if (!frame || frame->replyTo != r || frame->replyHeard || frame->answer.busy || frame->answer.terminalGone) {
            // A refusal, a failure by an end or a time-out: the model knows it
            // already, or learns it once the frame is handled.
            mightThrow(Callback::otherHandler);
            return;
        }
        frame->replyHeard = true;
        // A connection whose session ended meanwhile ends with it, whatever the device said.
        if (request.kind == Kind::connect && sessions_[*request.session].ended) {
            expect(request, loggedOutText(*sessions_[*request.session].ended));
            mightThrow(Callback::otherHandler);
            return;
        }
        if (!frame->answer.succeeds) {
            expect(request, deviceRefusalText);
            mightThrow(Callback::otherHandler);
            return;
        }
        replied(request, *frame, seen);
        if (request.kind == Kind::terminalDisconnect || request.kind == Kind::userDisconnect) {
            // The handler hears first; the end of the terminal the frame found
            // follows whatever the handler does or throws.
            told_.push_back(Told{true, frame->terminalFound, tokenOf(frame->terminalFound)});
            react(Callback::disconnectionHandler);
            mightThrow(Callback::disconnectionHandler);
            return;
        }
        if (request.kind != Kind::logout) {
            mightThrow(Callback::otherHandler);
            return;
        }
        // The logout's success: the handler hears first, with its session's end
        // begun, and the end follows whatever the handler throws.
        for (End& end : ends_) {
            if (end.session == *frame->ends && !end.armed) end.armed = true;
        }
        react(Callback::logoutHandler);
        mightThrow(Callback::logoutHandler);
    }

    // What a reply that succeeds does, and what its request hears.
    void replied(Request& request, const Frame& frame, const Seen& seen) {
        switch (request.kind) {
            case Kind::mobileLogin:
            case Kind::jwtLogin: {
                // Read as the login asked last: a one-time password step, or a JWT login.
                if (authAction_ != AuthAction::jwtLogin) return expect(request, "one-time password sent");
                // A mobile login's reply carries no response to read so.
                if (frame.userToken.empty()) {
                    return expect(request, "Failed to receive a response. Reason: Authenticate result status is "
                                           "success but the response is missing.");
                }
                if (!frame.terminalToken.empty() && loginData_ && loginData_->isJWT) loginData_.reset();
                const int s = openLoginSession(true);
                if (!frame.terminalToken.empty()) {
                    sessions_[s].terminal = bindNewTerminal(s, frame.terminalToken, seen.terminal);
                }
                sessions_[s].user = bindNewUser(s, frame.userToken, seen.user);
                return expect(request, "user " + frame.userToken + " at " + tokenOf(sessions_[s].terminal));
            }
            case Kind::verify: {
                const int s = openLoginSession(false);
                sessions_[s].user = bindNewUser(s, frame.userToken, seen.user);
                loginData_.reset();
                return expect(request, "user " + frame.userToken);
            }
            case Kind::connect: {
                const int s = joinable();
                takeKindOfLastLogin(s);
                if (sessions_[s].user < 0) sessions_[s].user = bindNewUser(s, frame.userToken, seen.user);
                sessions_[s].terminal = bindNewTerminal(s, frame.terminalToken, seen.terminal);
                if (loginData_ && loginData_->isJWT) loginData_.reset();
                return expect(request, "terminal " + frame.terminalToken);
            }
            case Kind::logout:
            case Kind::terminalDisconnect:
            case Kind::userDisconnect: return expect(request, "true");
            case Kind::userInfo: return expect(request, "info Someone");
            case Kind::purchase: return expect(request, "purchased");
        }
    }

    void onLogout(const std::optional<std::string>& user, const std::optional<std::string>& terminal,
                  LogoutReason reason) {
        ASSERT_FALSE(ends_.empty()) << "onLogout without an end";
        End& end = ends_.back();
        ASSERT_TRUE(end.armed && !end.told) << "onLogout before the end was decided, or twice";
        Session& session = sessions_[end.session];
        ASSERT_FALSE(session.ended) << "a session ended twice";
        end.told = true;
        if (!frames_in_hand_.empty() && frames_in_hand_.back().ends && frames_in_hand_.back().ownEnd == ends_.size() - 1 &&
            (frames_in_hand_.back().deviceLogout || frames_in_hand_.back().answer.busy)) {
            frames_in_hand_.back().usersHearing = true;
        }
        const int ended = session.ending ? session.decided : session.terminal;
        EXPECT_EQ(user.value_or("none"), tokenOfUser(session.user));
        EXPECT_EQ(terminal.value_or("none"), tokenOf(ended)) << "the end names another terminal";
        EXPECT_EQ(reason.description(), end.reason);
        endSession(end.session, end.reason, ended);
        told_.push_back(Told{false, ended, tokenOf(ended)});
        react(Callback::onLogout);
        mightThrow(Callback::onLogout);
    }

    void onTerminalDisconnect(const std::optional<std::string>& terminal) {
        ASSERT_FALSE(told_.empty()) << "onTerminalDisconnect without an end";
        const Told told = told_.back();
        told_.pop_back();
        EXPECT_EQ(terminal.value_or("none"), told.token) << "the end names another terminal";
        if (told.terminalEnd) {
            // Dropped and marked before it is told; the terminals that listen
            // hear it before or after.
            if (told.terminal >= 0) {
                if (sessions_[current_].terminal == told.terminal) sessions_[current_].terminal = -1;
                tills_[told.terminal].connected = false;
            }
            ++terminalsHearing_;
        }
        struct Heard {
            SessionModel& model;
            bool terminalEnd;
            ~Heard() {
                if (!terminalEnd) return;
                --model.terminalsHearing_;
                for (Till& till : model.tills_) {
                    if (till.born < model.step_) till.connected = false;
                }
            }
        } heard{*this, told.terminalEnd};
        react(Callback::onTerminalDisconnect);
        mightThrow(Callback::onTerminalDisconnect);
    }

    void onStatusChange() {
        react(Callback::onStatusChange);
        mightThrow(Callback::onStatusChange);
    }

    // ---- the rules -------------------------------------------------------------------------

    // While the device's logout or a busy status is told, a user that listens
    // hears it too, before or after the device's own end: the order is no one's.
    bool mayHaveHeardTheEnd(int person) const {
        return !frames_in_hand_.empty() && frames_in_hand_.back().usersHearing && people_[person].born < step_;
    }

    // While a terminal's end is told, a terminal that listens hears it too,
    // before or after the device's own telling.
    bool mayHaveHeardTheTerminalEnd(int till) const {
        return terminalsHearing_ > 0 && tills_[till].born < step_ && tills_[till].connected;
    }

    // The session a request of a user or terminal that joined `joined` belongs to.
    int sessionOfSender(int joined) const { return joined >= 0 && !sessions_[joined].ended ? joined : current_; }

    // The session a restore or a connection joins.
    int joinable() {
        if (sessions_[current_].ending) makeCurrent();
        return current_;
    }

    int makeCurrent() {
        sessions_.push_back(Session{});
        current_ = static_cast<int>(sessions_.size()) - 1;
        return current_;
    }

    int openLoginSession(bool isJWT) {
        const int previous = current_;
        const int s = makeCurrent();
        sessions_[s].isJWT = isJWT;
        // The previous session is replaced, not ended: the new one carries it.
        if (!sessions_[previous].ending) {
            sessions_[s].terminal = sessions_[previous].terminal;
            sessions_[s].replaced = sessions_[previous].replaced;
            sessions_[s].replaced.push_back(previous);
        }
        return s;
    }

    void takeKindOfLastLogin(int s) {
        if (sessions_[s].user < 0 && sessions_[s].terminal < 0) sessions_[s].isJWT = authAction_ == AuthAction::jwtLogin;
    }

    void endSession(int s, const std::string& reason, int terminal) {
        Session& session = sessions_[s];
        session.ended = reason;
        session.terminal = terminal;
        if (session.user >= 0) people_[session.user].loggedIn = false;
        if (terminal >= 0 && !session.isJWT) tills_[terminal].connected = false;
        const std::uint64_t upTo = session.ending ? session.loginDataUpTo : loginDataSerial_;
        if (loginData_ && loginData_->serial <= upTo) loginData_.reset();
        if (current_ == s) {
            makeCurrent();
        } else if (terminal >= 0 && sessions_[current_].terminal == terminal) {
            sessions_[current_].terminal = -1;
        }
        // What it replaced ends with it, untold. (A new current session may
        // have moved the sessions since `session` was taken.)
        for (const int replaced : std::vector<int>(sessions_[s].replaced)) {
            Session& old = sessions_[replaced];
            if (old.ended) continue;
            old.ended = reason;
            if (old.user >= 0) people_[old.user].loggedIn = false;
            if (old.terminal >= 0 && !old.isJWT) tills_[old.terminal].connected = false;
        }
    }

    // Checks that the SDK made a new object of `token`, and keeps it as one
    // that joined `session` in this step.
    template <class Kept, class Object>
    int keepNew(std::vector<Kept>& kept, std::string_view what, int session, const std::string& token,
                const std::shared_ptr<Object>& object) {
        EXPECT_TRUE(object) << "no " << what << " where one was made for " << token;
        if (!object) return -1;
        EXPECT_EQ(object->token(), token);
        for (const Kept& earlier : kept) {
            EXPECT_NE(earlier.object.get(), object.get()) << "an earlier " << what << " came back for " << token;
        }
        Kept made{token, object};
        made.born = step_;
        made.session = session;
        kept.push_back(std::move(made));
        return static_cast<int>(kept.size()) - 1;
    }

    int bindNewUser(int session, const std::string& token, const std::shared_ptr<ZelcoraUser>& object) {
        const int person = keepNew(people_, "user", session, token, object);
        if (person >= 0) {
            EXPECT_TRUE(object->isLoggedIn());
        }
        return person;
    }

    int bindNewTerminal(int session, const std::string& token, const std::shared_ptr<ZelcoraTerminal>& object) {
        const int till = keepNew(tills_, "terminal", session, token, object);
        if (till >= 0) {
            EXPECT_TRUE(object->isConnected());
        }
        return till;
    }

    std::string tokenOf(int till) const { return till >= 0 ? tills_[till].token : "none"; }
    std::string tokenOfUser(int person) const { return person >= 0 ? people_[person].token : "none"; }

    // ---- reactions and throws ----------------------------------------------------------------

    Reaction nextReaction(Callback at) {
        for (auto it = scripted_reactions_.begin(); it != scripted_reactions_.end(); ++it) {
            if (it->first == at && it->second != Reaction::fail) {
                const Reaction reaction = it->second;
                scripted_reactions_.erase(it);
                return reaction;
            }
        }
        if (scripted_ || depth_ > 1 || !chance(40)) return Reaction::none;
        return static_cast<Reaction>(1 + pick(static_cast<int>(Reaction::disconnectFromTerminal)));
    }

    void react(Callback at) {
        ++depth_;
        struct Back {
            int& depth;
            ~Back() { --depth; }
        } back{depth_};
        switch (nextReaction(at)) {
            case Reaction::none:
            case Reaction::fail: return;
            case Reaction::restoreTerminal: return restoreTerminal(false, someUserTokenOrCurrent());
            case Reaction::restoreTerminalAsJWT: return restoreTerminal(true, someUserTokenOrCurrent());
            case Reaction::restoreUser: return restoreUser(someUserToken());
            case Reaction::loginByJWT: return loginByJWT();
            case Reaction::loginByMobile: return loginByMobile();
            case Reaction::logout: return logout();
            case Reaction::forceLogout: return forceLogout();
            case Reaction::clearTerminal: return clearTerminal();
            case Reaction::userInfo: return userInfo(people_.empty() ? -1 : pick(personCount()));
            case Reaction::purchase: return purchase(tills_.empty() ? -1 : pick(tillCount()));
            case Reaction::connect: return connect("T" + std::to_string(pick(5)), someUserTokenOrCurrent());
            case Reaction::disconnectTerminal: return disconnectTerminal(tills_.empty() ? -1 : pick(tillCount()));
            case Reaction::disconnectFromTerminal:
                return disconnectFromTerminal(people_.empty() ? -1 : pick(personCount()));
        }
    }

    // Throws, at times, from any callback while a frame is handled or a
    // forced logout is told, however deep, and from more than one.
    void mightThrow(Callback at) {
        bool throws = false;
        for (auto it = scripted_reactions_.begin(); it != scripted_reactions_.end(); ++it) {
            if (it->first == at && it->second == Reaction::fail) {
                scripted_reactions_.erase(it);
                throws = true;
                break;
            }
        }
        if (!throws) throws = !scripted_ && mayThrow_ && chance(10);
        if (!throws) return;
        note("  the application throws");
        throw Thrown(++thrown_);
    }

    // ---- after every step ----------------------------------------------------------------------

    void settle() {
        drain();
        EXPECT_TRUE(told_.empty()) << "an end without its onTerminalDisconnect";
        for (const Request& request : requests_) {
            if (!request.done) {
                EXPECT_TRUE(request.heard.empty()) << describe(request) << " heard " << request.heard.front();
            } else {
                EXPECT_EQ(request.heard, std::vector<std::string>{request.expected}) << describe(request);
            }
        }
        const Session& session = sessions_[current_];
        const auto& auth = *device_->auth();
        EXPECT_EQ(auth.user().get(), session.user >= 0 ? people_[session.user].object.get() : nullptr)
            << "the current user is " << (auth.user() ? auth.user()->token() : "none") << ", not "
            << tokenOfUser(session.user);
        EXPECT_EQ(auth.terminal().get(), session.terminal >= 0 ? tills_[session.terminal].object.get() : nullptr)
            << "the current terminal is " << (auth.terminal() ? auth.terminal()->token() : "none") << ", not "
            << tokenOf(session.terminal);
        EXPECT_FALSE(auth.terminal() && auth.terminal()->isConnected() && !auth.user())
            << "a terminal connected with no user";
        for (const Person& person : people_) {
            EXPECT_EQ(person.object->isLoggedIn(), person.loggedIn) << "user " << (&person - people_.data()) << ", "
                                                                    << person.token;
        }
        for (const Till& till : tills_) {
            EXPECT_EQ(till.object->isConnected(), till.connected) << "terminal " << (&till - tills_.data()) << ", "
                                                                  << till.token;
        }
    }

    std::mt19937_64 random_;
    bool scripted_;
    ManualClock clock_;
    ScriptedClients clients_;
    std::shared_ptr<ZelcoraDevice> device_;

    std::vector<std::string> steps_;
    int step_ = 0;
    int depth_ = 0;
    bool mayThrow_ = false;
    int thrown_ = 0;  // in this step
    int battery_ = 0;
    int terminalTokens_ = 0;

    std::vector<Session> sessions_;
    int current_ = 0;
    AuthAction authAction_ = AuthAction::login;
    std::optional<LoginData> loginData_;
    std::uint64_t loginDataSerial_ = 0;
    std::vector<Person> people_;
    std::vector<Till> tills_;
    std::vector<Request> requests_;
    std::vector<std::pair<int, std::size_t>> frames_;  // request, index of its frame
    std::vector<std::shared_ptr<void>> jobs_;
    std::vector<End> ends_;
    std::vector<Frame> frames_in_hand_;
    std::vector<Told> told_;
    int terminalsHearing_ = 0;
    std::vector<std::pair<Callback, Reaction>> scripted_reactions_;
};

void reportFailure(std::uint64_t seed, const std::vector<std::string>& steps, const std::string& name) {
    std::string trace;
    for (const auto& step : steps) trace += "\n  " + step;
    ADD_FAILURE() << name << " " << seed << " (ZELCORA_SESSION_MODEL_SEED=" << seed << " replays it):" << trace;
}

class SessionModelTest : public ::testing::TestWithParam<std::uint64_t> {
protected:
    testsupport::ScopedRecordingTelemetry telemetry;
    // Thousands of sequences: no console, and no look-up of the phone's address per message.
    ScopedPhoneFacts phone{"192.0.2.10"};

    void SetUp() override { setDebugSink(discardDebugLine); }
    void TearDown() override { setDebugSink({}); }
};

TEST_P(SessionModelTest, EverySessionEndsOnceWithWhatJoinedItAndFailsItsOwnRequestsWhateverTheOrder) {
    std::uint64_t first = GetParam() * modelSequencesPerPart + 1;
    std::uint64_t count = modelSequencesPerPart;
    if (const char* seed = std::getenv("ZELCORA_SESSION_MODEL_SEED")) {
        if (GetParam() != 0) GTEST_SKIP() << "replaying one seed";
        first = std::strtoull(seed, nullptr, 10);
        count = 1;
    }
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
            reportFailure(seed, steps, "seed");
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SessionModelTest, ::testing::Range<std::uint64_t>(0, modelParts));

// ---- the rows of the reviews, as fixed sequences through the same model -----------------------

class SessionModelRowsTest : public SessionModelTest {};

// Logged in by mobile as user-1, connected to a terminal; returns that terminal's number.
int loggedInWithATerminal(SessionModel& model) {
    model.act([&] { model.loginByMobile(); });
    model.act([&] { model.answer(model.lastRequest(), Answer{}); });
    model.act([&] { model.verify(); });
    model.act([&] { model.answer(model.lastRequest(), Answer{}); });
    model.act([&] { model.connect("T1", "user-1"); });
    model.act([&] { model.answer(model.lastRequest(), Answer{}); });
    return model.tillCount() - 1;
}

// The same, then logout(), then `meanwhile` (given the terminal), then the
// logout's success; returns the request `meanwhile` sent last.
int startedWhileTheLogoutFlies(SessionModel& model, const std::function<void(int)>& meanwhile) {
    const int terminal = loggedInWithATerminal(model);
    model.act([&] { model.logout(); });
    const int logout = model.lastRequest();
    model.act([&] { meanwhile(terminal); });
    const int started = model.lastRequest();
    model.act([&] { model.answer(logout, Answer{}); });
    return started;
}

// A login by one-time password, without a logout before it.
void logInAsAnotherUser(SessionModel& model) {
    model.act([&] { model.loginByMobile(); });
    model.act([&] { model.answer(model.lastRequest(), Answer{}); });
    model.act([&] { model.verify(); });
    model.act([&] { model.answer(model.lastRequest(), Answer{}); });
}

// Logged in with a terminal, a purchase on it and a request of the user
// waiting; then another user logs in without a logout, and the new session
// shows the same terminal.
void replacedWithRequestsInFlight(SessionModel& model) {
    const int terminal = loggedInWithATerminal(model);
    const int user = model.personCount() - 1;
    model.act([&] { model.purchase(terminal); });
    model.act([&] { model.userInfo(user); });
    logInAsAnotherUser(model);
    EXPECT_EQ(model.currentTerminal(), terminal) << "the new session does not show the terminal";
}

// Logged in with a terminal; `ask` asks for a disconnection (given the
// terminal), which the device grants in a reply `how`; then a purchase on
// the terminal the session shows. Returns the terminal.
int disconnectionGranted(SessionModel& model, const std::function<void(int)>& ask, Answer how = {}) {
    const int terminal = loggedInWithATerminal(model);
    model.act([&] { ask(terminal); });
    model.act([&] { model.answer(model.lastRequest(), how); });
    model.act([&] { model.purchase(model.currentTerminal()); });
    return terminal;
}

TEST_P(SessionModelRowsTest, TheRowsOfTheReviewsHoldInTheModel) {
    using Row = std::function<void(SessionModel&)>;
    const std::vector<std::pair<std::string, Row>> rows{
        {"1: a purchase started after logout(), the logout succeeding",
         [](SessionModel& m) { startedWhileTheLogoutFlies(m, [&](int terminal) { m.purchase(terminal); }); }},
        {"1: user info asked after logout(), the logout succeeding",
         [](SessionModel& m) { startedWhileTheLogoutFlies(m, [&](int) { m.userInfo(m.personCount() - 1); }); }},
        {"2: a terminal connection after logout(), the logout succeeding, then the connection's reply",
         [](SessionModel& m) {
             const int connection = startedWhileTheLogoutFlies(m, [&](int) { m.connect("T2", "user-1"); });
             m.act([&] { m.answer(connection, Answer{}); });
             m.act([&] { m.logout(); });
         }},
        {"2: the same after a forced logout",
         [](SessionModel& m) {
             loggedInWithATerminal(m);
             m.act([&] { m.connect("T2", "user-1"); });
             const int connection = m.lastRequest();
             m.act([&] { m.forceLogout(); });
             m.act([&] { m.answer(connection, Answer{}); });
         }},
        {"3: the logout's success carries new metadata; onStatusChange restores a terminal",
         [](SessionModel& m) {
             loggedInWithATerminal(m);
             m.act([&] { m.logout(); });
             m.script(Callback::onStatusChange, Reaction::restoreTerminal);
             Answer withMetadata;
             withMetadata.metadata = true;
             m.act([&] { m.answer(m.lastRequest(), withMetadata); });
             m.act([&] { m.logout(); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
         }},
        {"4: a request waits, two logouts, onLogout throws at the first reply",
         [](SessionModel& m) {
             loggedInWithATerminal(m);
             m.act([&] { m.userInfo(m.personCount() - 1); });
             m.act([&] { m.logout(); });
             const int first = m.lastRequest();
             m.act([&] { m.logout(); });
             const int second = m.lastRequest();
             m.script(Callback::onLogout, Reaction::fail);
             m.act([&] { m.answer(first, Answer{}); });
             m.act([&] { m.answer(second, Answer{}); });
         }},
        {"4: the handler of a request the end fails throws",
         [](SessionModel& m) {
             loggedInWithATerminal(m);
             m.act([&] { m.userInfo(m.personCount() - 1); });
             m.act([&] { m.userInfo(m.personCount() - 1); });
             m.script(Callback::otherHandler, Reaction::fail);
             m.act([&] { m.logout(); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
         }},
        {"5: a JWT session ends; a user restored, a terminal connected, a logout",
         [](SessionModel& m) {
             m.act([&] { m.loginByJWT(); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
             m.act([&] { m.logout(); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
             m.act([&] { m.restoreUser("user-2"); });
             m.act([&] { m.connect("T2", "user-2"); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
             m.act([&] { m.logout(); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
         }},
        {"6: clearTerminal() in the logout's handler",
         [](SessionModel& m) {
             loggedInWithATerminal(m);
             m.act([&] { m.logout(); });
             m.script(Callback::logoutHandler, Reaction::clearTerminal);
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
         }},
        // The second review.
        {"second review, 1: user-2 logs in over user-1 without a logout, then the device logs out",
         [](SessionModel& m) {
             replacedWithRequestsInFlight(m);
             m.act([&] { m.deviceLogout(false); });
         }},
        {"second review, 1: the same, then the application's logout succeeds",
         [](SessionModel& m) {
             replacedWithRequestsInFlight(m);
             m.act([&] { m.logout(); });
             m.act([&] { m.answer(m.lastRequest(), Answer{}); });
         }},
        {"second review, 1: the same, then a forced logout",
         [](SessionModel& m) {
             replacedWithRequestsInFlight(m);
             m.act([&] { m.forceLogout(); });
         }},
        {"second review, 1: the same, then a reply says user-2 was logged out for being busy",
         [](SessionModel& m) {
             replacedWithRequestsInFlight(m);
             m.act([&] { m.userInfo(m.personCount() - 1); });
             Answer busy;
             busy.busy = true;
             m.act([&] { m.answer(m.lastRequest(), busy); });
         }},
        {"second review, 2: a reply says the terminal is disconnected, with new metadata; onStatusChange restores "
         "a terminal",
         [](SessionModel& m) {
             loggedInWithATerminal(m);
             m.act([&] { m.userInfo(m.personCount() - 1); });
             m.script(Callback::onStatusChange, Reaction::restoreTerminal);
             Answer gone;
             gone.terminalGone = true;
             gone.metadata = true;
             m.act([&] { m.answer(m.lastRequest(), gone); });
             // The restored terminal is the session's, and connected.
             m.act([&] { m.purchase(m.currentTerminal()); });
         }},
        {"second review, 2: the terminal's disconnection succeeds; its handler restores a terminal, and so does "
         "onTerminalDisconnect",
         [](SessionModel& m) {
             m.script(Callback::disconnectionHandler, Reaction::restoreTerminal);
             m.script(Callback::onTerminalDisconnect, Reaction::restoreTerminal);
             disconnectionGranted(m, [&](int terminal) { m.disconnectTerminal(terminal); });
         }},
        {"second review, 2: the user's disconnection from its terminal succeeds; its handler restores a terminal",
         [](SessionModel& m) {
             m.script(Callback::disconnectionHandler, Reaction::restoreTerminal);
             disconnectionGranted(m, [&](int) { m.disconnectFromTerminal(m.personCount() - 1); });
         }},
        {"second review, 2: the terminal's disconnection succeeds with new metadata; onStatusChange restores a "
         "terminal, and the disconnected one is asked again",
         [](SessionModel& m) {
             m.script(Callback::onStatusChange, Reaction::restoreTerminal);
             Answer withMetadata;
             withMetadata.metadata = true;
             const int terminal = disconnectionGranted(m, [&](int t) { m.disconnectTerminal(t); }, withMetadata);
             // No longer connected: the call itself ends the terminal shown now.
             m.act([&] { m.disconnectTerminal(terminal); });
         }},
        {"second review, 3: logout() held back; user-2 logs in and starts a purchase on the terminal still shown; "
         "the logout succeeds",
         [](SessionModel& m) {
             const int terminal = loggedInWithATerminal(m);
             m.act([&] { m.logout(); });
             const int logout = m.lastRequest();
             logInAsAnotherUser(m);
             EXPECT_EQ(m.currentTerminal(), terminal) << "the new session does not show the terminal";
             m.act([&] { m.purchase(m.currentTerminal()); });
             m.act([&] { m.answer(logout, Answer{}); });
         }},
    };
    const auto& [name, row] = rows.at(GetParam());
    std::vector<std::string> steps;
    {
        SessionModel model(GetParam(), true);
        row(model);
        model.quiesce();
        steps = model.steps();
    }
    if (::testing::Test::HasFailure()) reportFailure(GetParam(), steps, "row " + name + ", sequence");
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionModelRowsTest, ::testing::Range<std::uint64_t>(0, 18));

}  // namespace
}  // namespace zelcora
