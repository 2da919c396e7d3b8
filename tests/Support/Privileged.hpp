#pragma once

// Tests that need root (network namespaces, private daemons). Without root
// they skip; run as root, as the test command is, whatever keeps them from
// running is a failure, so that a broken environment cannot pass unseen.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace zelcora::testsupport {

inline bool runsAsRoot() {
    return ::geteuid() == 0;
}

// Ends the current test as skipped, or as failed when run as root; the caller
// returns at once: `return privilegedTestUnavailable(why);`.
inline void privilegedTestUnavailable(const std::string& reason) {
    if (runsAsRoot()) FAIL() << "Run as root, so this test must be able to run: " << reason;
    GTEST_SKIP() << reason;
}

}  // namespace zelcora::testsupport
