/*
 * Implements the simulator's account side: a sample book of users and merchants with their
 * terminals, and an AccountDesk that checks and answers account frames. answer() keeps only the
 * operations it serves and answers ping at once. It turns any frame that requestProblem finds
 * badly shaped into unsupportedRequest, then sends login frames to authenticate or verify and
 * other frames through the user token to their handler. A one-time-password login takes two calls
 * in order: authenticate records a pending login that verify must match, and forget or reset drops
 * it. Replies are built with envelope::success and envelope::failure.
 */
#include "simulator/Accounts.hpp"

#include "simulator/Envelopes.hpp"
#include "simulator/PayloadShape.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace zelcora::simulator {
namespace {

namespace json = boost::json;
using envelope::failure;
using envelope::success;

// Field names and kinds that payloadShapeProblem checks for each group of operations. The verify
// table is the login table plus "otp".
constexpr PayloadField loginFields[]{{"authMethod", FieldKind::text},
                                     {"authString", FieldKind::text},
                                     {"enableUiDismiss", FieldKind::flag},
                                     {"finishTimeOut", FieldKind::integer}};
constexpr PayloadField verifyFields[]{{"authMethod", FieldKind::text},
                                      {"authString", FieldKind::text},
                                      {"enableUiDismiss", FieldKind::flag},
                                      {"finishTimeOut", FieldKind::integer},
                                      {"otp", FieldKind::text}};
constexpr PayloadField terminalFields[]{
    {"terminalID", FieldKind::text}, {"enableUiDismiss", FieldKind::flag}, {"finishTimeOut", FieldKind::integer}};
constexpr PayloadField generalFields[]{{"enableUiDismiss", FieldKind::flag}, {"finishTimeOut", FieldKind::integer}};

// Requests made for a user carry that user's token and no terminal token.
// The disconnection is also sent by the terminal itself, with both tokens.
std::string userTokenProblem(const ReceivedFrame& frame) {
    // An empty result means no problem. A terminalToken is refused on every operation checked here
    // except disconnectFromTerminal.
    const auto* authInfo = frame.authInfo();
    if (authInfo == nullptr || !authInfo->contains("userToken")) {
        return "authInfo has no userToken";
    }
    if (authInfo->contains("terminalToken") && frame.operation != "disconnectFromTerminal") {
        return "authInfo carries a terminalToken";
    }
    return {};
}

// Throws if the key is missing or is not a string. Every caller runs only after requestProblem has
// checked the payload's shape.
std::string text(const json::object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
}

// An absent value leaves the key out instead of writing null; the bool overload below does the
// same.
void putOptional(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) {
        o[key] = *v;
    }
}

void putOptional(json::object& o, std::string_view key, const std::optional<bool>& v) {
    if (v) {
        o[key] = *v;
    }
}

// The name is always present; mobile and email appear only when known.
json::object userInfo(const Accounts::User& user) {
    json::object info{{"name", user.name}};
    putOptional(info, "mobile", user.mobile);
    putOptional(info, "email", user.email);
    return info;
}

}  // namespace

// One sample user has a jwtTerminal of T1001, so a JWT login also returns that terminal's token.
// The second merchant sets only the tid, uuid and token of its terminal, so terminalList leaves
// out its name, flags and merchant Arabic name.
Accounts Accounts::sample() {
    Accounts a;
    a.users = {
        {"Sara Ali", "+966500000001", "sara@example.com", "user-token-sara", "jwt-sara", std::nullopt},
        {"Omar Hassan", "+966500000002", std::nullopt, "user-token-omar", "jwt-omar", "T1001"},
    };
    a.merchants = {
        {"متجر المحاكي",
         "Simulator Store",
         {
             {"Front desk", "T1001", "0F6B1E52-7C1A-4B7E-9A55-2D4C1B7E0001", false, false, true, "terminal-token-T1001"},
             {"Back office", "T1002", "0F6B1E52-7C1A-4B7E-9A55-2D4C1B7E0002", true, false, true, "terminal-token-T1002"},
         }},
        {std::nullopt,
         "Second Shop",
         {{std::nullopt, "T2001", "0F6B1E52-7C1A-4B7E-9A55-2D4C1B7E0003", std::nullopt, std::nullopt, std::nullopt,
           "terminal-token-T2001"}}},
    };
    return a;
}

AccountDesk::AccountDesk(Accounts accounts) : accounts_(std::move(accounts)) {}

// Clearing the pending login keeps a password sent under the old book from being verified against
// the new one.
void AccountDesk::reset(Accounts accounts) {
    accounts_ = std::move(accounts);
    pending_.reset();
}

// An empty result means that the frame passes or that this desk does not check its operation.
// Login frames must carry no authInfo, must match their field table, and must use one of three
// methods.
std::string AccountDesk::requestProblem(const ReceivedFrame& frame) {
    const auto& op = frame.operation;
    const auto* payload = frame.payload();
    if (op == "authenticate" || op == "verify") {
        if (frame.authInfo() != nullptr) {
            return op + " carries authInfo";
        }
        auto shape = payloadShapeProblem(payload, op == "verify" ? std::span<const PayloadField>(verifyFields)
                                                                 : std::span<const PayloadField>(loginFields));
        if (!shape.empty()) {
            return shape;
        }
        const auto& method = payload->at("authMethod").as_string();
        if (method != "mobile" && method != "email" && method != "jwt") {
            return "payload \"authMethod\" is not \"mobile\", \"email\" or \"jwt\"";
        }
        return {};
    }
    if (op == "pong") {
        // The answer to the device's ping: the session's tokens, maybe none,
        // and nothing else.
        if (frame.authInfo() == nullptr) {
            return "pong has no authInfo";
        }
        // A pong passes only with authInfo and with no payload key at all, even a null one.
        return frame.json->as_object().contains("payload") ? "pong carries a payload" : "";
    }
    std::string shape;
    if (op == "connectToTerminal") {
        shape = payloadShapeProblem(payload, terminalFields);
    } else if (op == "userInfo" || op == "terminalList" || op == "forget" || op == "disconnectFromTerminal") {
        shape = payloadShapeProblem(payload, generalFields);
    } else {
        return {};
    }
    // The payload shape is checked first; the tokens are checked only once the shape passes.
    return shape.empty() ? userTokenProblem(frame) : shape;
}

std::optional<json::object> AccountDesk::answer(const ReceivedFrame& frame) {
    const auto& op = frame.operation;
    static constexpr std::array<std::string_view, 8> served{"authenticate", "verify",       "connectToTerminal",
                                                            "userInfo",     "terminalList", "forget",
                                                            "disconnectFromTerminal", "ping"};
    // nullopt means this desk does not serve the operation, which differs from a failure reply.
    if (std::find(served.begin(), served.end(), op) == served.end()) {
        return std::nullopt;
    }
    if (op == "ping") {
        return success();
    }
    // The handlers below read payload fields without checking them, so every frame must pass
    // requestProblem before any handler runs.
    if (!requestProblem(frame).empty()) {
        return failure("unsupportedRequest");
    }
    const auto& payload = *frame.payload();
    if (op == "authenticate") {
        return authenticate(payload);
    }
    if (op == "verify") {
        return verify(payload);
    }
    // An unknown or non-string user token gives sessionExpired rather than unsupportedRequest.
    const auto* user = userByToken(frame);
    if (user == nullptr) {
        return failure("sessionExpired", "Unknown user token");
    }
    if (op == "connectToTerminal") {
        return connectToTerminal(*user, payload);
    }
    // requestProblem already refuses a terminalToken on userInfo, terminalList and forget. So this
    // check acts only on disconnectFromTerminal, whose terminalToken must be a string known to the
    // book.
    if (const auto* terminalToken = frame.authInfo()->if_contains("terminalToken");
        terminalToken != nullptr &&
        (!terminalToken->is_string() || accounts_.terminalWithToken(terminalToken->get_string()) == nullptr)) {
        return failure("sessionExpired", "Unknown terminal token");
    }
    if (op == "userInfo") {
        return success(json::object{{"userInfo", userInfo(*user)}});
    }
    if (op == "terminalList") {
        return success(terminalList());
    }
    // forget also abandons a login that is waiting for verification. It then replies with a plain
    // success, as disconnectFromTerminal does.
    if (op == "forget") {
        pending_.reset();
    }
    return success();
}

// Requires both tokens and reports the first one missing, checking userToken before terminalToken.
// A null authInfo reports the missing userToken.
std::string terminalTokensProblem(const ReceivedFrame& frame) {
    const auto* authInfo = frame.authInfo();
    for (std::string_view key : {"userToken", "terminalToken"}) {
        if (authInfo == nullptr || !authInfo->contains(key)) {
            return "authInfo has no " + std::string(key);
        }
    }
    return {};
}

// Returns a pointer into users that becomes invalid when the book is replaced, and the first match
// when tokens repeat.
const Accounts::User* Accounts::userWithToken(std::string_view token) const {
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.token == token; });
    return it == users.end() ? nullptr : &*it;
}

// Searches every merchant's terminals in order and returns the first with the token.
const Accounts::Terminal* Accounts::terminalWithToken(std::string_view token) const {
    for (const auto& merchant : merchants) {
        for (const auto& t : merchant.terminals) {
            if (t.token == token) {
                return &t;
            }
        }
    }
    return nullptr;
}

const Accounts::User* AccountDesk::userByToken(const ReceivedFrame& frame) const {
    // at() relies on userTokenProblem having required a userToken key. A non-string value gives
    // nullptr.
    const auto* token = frame.authInfo()->at("userToken").if_string();
    return token != nullptr ? accounts_.userWithToken(*token) : nullptr;
}

const Accounts::User* AccountDesk::userByIdentity(const std::string& method, const std::string& identity) const {
    auto it = std::find_if(accounts_.users.begin(), accounts_.users.end(), [&](const Accounts::User& u) {
        // Any method other than "mobile" compares the email. A user with no mobile or email never
        // matches, because an empty optional never equals a string.
        return (method == "mobile" ? u.mobile : u.email) == identity;
    });
    return it == accounts_.users.end() ? nullptr : &*it;
}

const Accounts::Terminal* AccountDesk::terminal(std::string_view tid) const {
    for (const auto& merchant : accounts_.merchants) {
        for (const auto& t : merchant.terminals) {
            if (t.tid == tid) {
                return &t;
            }
        }
    }
    return nullptr;
}

// JWT login answers at once with the user's token, plus a terminal token when jwtTerminal names a
// known tid. Mobile and email logins only record the pending login and reply with an empty
// success.
json::object AccountDesk::authenticate(const json::object& payload) {
    auto method = text(payload, "authMethod");
    auto identity = text(payload, "authString");
    const auto& users = accounts_.users;
    if (method == "jwt") {
        auto it = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.jwt == identity; });
        if (it == users.end()) {
            return failure("sessionExpired", "The token is not valid");
        }
        json::object response{{"userToken", it->token}, {"userInfo", userInfo(*it)}};
        if (const auto* t = it->jwtTerminal ? terminal(*it->jwtTerminal) : nullptr) {
            response["terminalToken"] = t->token;
        }
        return success(std::move(response));
    }
    if (userByIdentity(method, identity) == nullptr) {
        return failure("invalidStatus", "Unknown user");
    }
    // Asking again sends a new password; this device's is always the same.
    pending_ = PendingLogin{method, identity};
    return success();
}

json::object AccountDesk::verify(const json::object& payload) {
    auto method = text(payload, "authMethod");
    auto identity = text(payload, "authString");
    // The order matters: a wrong password leaves the pending login in place so it can be tried
    // again, and only a correct one consumes it.
    if (!pending_ || pending_->method != method || pending_->identity != identity) {
        return failure("invalidStatus", "No one-time password was sent");
    }
    if (text(payload, "otp") != accounts_.otp) {
        return failure("invalidStatus", "Wrong one-time password");
    }
    pending_.reset();
    const auto* user = userByIdentity(method, identity);
    if (user == nullptr) {
        // The book changed since the password was sent.
        return failure("invalidStatus", "Unknown user");
    }
    return success(json::object{{"userToken", user->token}, {"userInfo", userInfo(*user)}});
}

json::object AccountDesk::connectToTerminal(const Accounts::User& user, const json::object& payload) {
    const auto* t = terminal(text(payload, "terminalID"));
    if (t == nullptr) {
        return failure("invalidStatus", "Unknown terminal");
    }
    // A terminal whose busy flag is unknown counts as free.
    if (t->busy.value_or(false)) {
        return failure("busy");
    }
    // The reply gives the user token back together with the terminal's token.
    return success(json::object{{"userToken", user.token}, {"terminalToken", t->token}});
}

// Each merchant becomes a name object, holding whichever of arabic and english are set, and a
// terminals array. Unknown terminal fields are left out rather than sent as null.
json::object AccountDesk::terminalList() const {
    json::array merchants;
    for (const auto& merchant : accounts_.merchants) {
        json::object name;
        putOptional(name, "arabic", merchant.arabicName);
        putOptional(name, "english", merchant.englishName);
        json::array terminals;
        for (const auto& t : merchant.terminals) {
            json::object entry;
            putOptional(entry, "name", t.name);
            entry["tid"] = t.tid;
            entry["uuid"] = t.uuid;
            putOptional(entry, "busy", t.busy);
            putOptional(entry, "is_locked", t.isLocked);
            putOptional(entry, "has_profile", t.hasProfile);
            terminals.push_back(std::move(entry));
        }
        merchants.push_back(json::object{{"name", std::move(name)}, {"terminals", std::move(terminals)}});
    }
    return {{"merchants", std::move(merchants)}};
}

}  // namespace zelcora::simulator
