#pragma once

// What the terminal tests share: the simulator's sample terminal session and
// the answers of a query.

#include "Networking/ZelcoraNetwork.hpp"
#include "Support/Answers.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/TerminalErrors.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace zelcora::testsupport {

// The simulator's sample user Sara and her front-desk terminal T1001, whose
// tokens its queries and its disconnection accept.
inline const std::string sampleUserToken = "user-token-sara";
inline const std::string sampleTerminalToken = "terminal-token-T1001";

// The answers of a query.
template <class T>
using QueryAnswers = Answers<QueryResult<T>>;

// Connects `net` to its device over loopback and lets the subscriptions
// made meanwhile take effect.
inline ::testing::AssertionResult connectOverLoopback(ZelcoraNetwork& net) {
    std::optional<bool> connected;
    net.connect(2.0, [&](bool ok) { connected = ok; });
    if (!runUntil([&] { return connected.has_value(); }) || !*connected) {
        return ::testing::AssertionFailure() << "no connection to the device";
    }
    drain();
    return ::testing::AssertionSuccess();
}

}  // namespace zelcora::testsupport
