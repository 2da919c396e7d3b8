#pragma once

#include "simulator/Records.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::simulator {

// The device's account book: who may log in, with which tokens, and the
// merchants' terminals they may connect to. Tests replace it to script
// tokens, merchants and terminals.
struct Accounts {
    struct Terminal {
        std::optional<std::string> name;
        std::string tid;
        std::string uuid;
        std::optional<bool> busy;  // true: a connection fails with "busy"
        std::optional<bool> isLocked;
        std::optional<bool> hasProfile;
        std::string token;  // the terminal token a connection hands out
    };
    struct Merchant {
        std::optional<std::string> arabicName;
        std::optional<std::string> englishName;
        std::vector<Terminal> terminals;
    };
    struct User {
        std::string name;
        std::optional<std::string> mobile;
        std::optional<std::string> email;
        std::string token;                       // the user token
        std::optional<std::string> jwt;          // a JWT that logs this user in
        std::optional<std::string> jwtTerminal;  // the tid a JWT login comes with
    };

    std::vector<User> users;
    std::vector<Merchant> merchants;  // every user sees all of them
    std::string otp = "123456";       // the one-time password every login gets

    // Two users (Sara: mobile, e-mail and a JWT without a terminal; Omar: a
    // JWT that comes with terminal T1001) and two merchants with three
    // terminals, T1002 busy.
    static Accounts sample();

    // The user or terminal a token was handed out for; null for a token
    // this book never gave.
    const User* userWithToken(std::string_view token) const;
    const Terminal* terminalWithToken(std::string_view token) const;
};

// What a request the terminal makes (a job, its cancel, a query) lacks of
// the session's two tokens, the user's and the terminal's; empty when it
// carries both.
std::string terminalTokensProblem(const ReceivedFrame& frame);

// The device's side of the account operations, with the little state a
// device keeps between them. Not thread-safe; the simulator guards it.
class AccountDesk {
public:
    explicit AccountDesk(Accounts accounts = Accounts::sample());

    const Accounts& accounts() const { return accounts_; }
    // New book, and the state built on the old one forgotten.
    void reset(Accounts accounts);

    // What is wrong with a request's payload or tokens for its operation;
    // empty when nothing is, or when the operation is not an account one.
    static std::string requestProblem(const ReceivedFrame& frame);

    // The reply envelope to an account operation, or none for other
    // operations. A request with a problem gets "unsupportedRequest".
    std::optional<boost::json::object> answer(const ReceivedFrame& frame);

private:
    struct PendingLogin {
        std::string method;
        std::string identity;
    };

    const Accounts::User* userByToken(const ReceivedFrame& frame) const;
    const Accounts::User* userByIdentity(const std::string& method, const std::string& identity) const;
    const Accounts::Terminal* terminal(std::string_view tid) const;
    boost::json::object authenticate(const boost::json::object& payload);
    boost::json::object verify(const boost::json::object& payload);
    boost::json::object connectToTerminal(const Accounts::User& user, const boost::json::object& payload);
    boost::json::object terminalList() const;

    Accounts accounts_;
    std::optional<PendingLogin> pending_;
};

}  // namespace zelcora::simulator
