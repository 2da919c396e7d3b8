#pragma once

// Part of a test that runs in a forked child process. The child does its part
// and writes what it found to a pipe, then ends with _exit: it never returns
// into the test framework, runs no destructor of the parent's objects and
// asserts nothing itself. The parent waits for the report within a bound, and
// kills a child that has not finished by then.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelcora::testsupport {

// The lines that `part` returned in the child, once the child has ended
// normally; none when it threw, did not end within `limit`, or did not end
// by its own _exit(0).
inline std::optional<std::vector<std::string>> runInForkedChild(
    const std::function<std::vector<std::string>()>& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        int status = 1;
        try {
            std::string report;
            for (const std::string& line : part()) report += line + '\n';
            std::size_t written = 0;
            while (written < report.size()) {
                const ssize_t n = ::write(ends[1], report.data() + written, report.size() - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            if (written == report.size()) status = 0;
        } catch (...) {
        }
        ::_exit(status);
    }
    ::close(ends[1]);
    std::string report;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{ends[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
        if (n > 0) report.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0) ended = true;  // the child's end is closed: it is exiting
        else if (errno != EINTR) break;
    }
    ::close(ends[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < report.size();) {
        const std::size_t end = report.find('\n', start);
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace zelcora::testsupport
