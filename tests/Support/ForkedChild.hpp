#pragma once

// Part of a test that runs in a forked child process. The child does its part
// and writes what it found to a pipe, then ends with _exit: it never returns
// into the test framework, runs no destructor of the parent's objects and
// asserts nothing itself. The parent waits for the report within a bound, and
// kills a child that has not finished by then.

#include <boost/asio/execution_context.hpp>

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

struct ForkedChildOptions {
    // How long the child has to report and end.
    std::chrono::milliseconds limit = std::chrono::seconds(10);
    // Run by the parent over and over while it waits (a few milliseconds of
    // its own loop, say); it should return within a few milliseconds.
    std::function<void()> meanwhile;
    // A context told of the fork as Asio asks of a process that goes on
    // using it: fork_prepare before, then fork_parent in the parent and
    // fork_child in the child, before `part`.
    boost::asio::execution_context* notified = nullptr;
};

// The lines that `part` returned in the child, once the child has ended
// normally; none when it threw, did not end within the limit, or did not end
// by its own _exit(0).
inline std::optional<std::vector<std::string>> runInForkedChild(const std::function<std::vector<std::string>()>& part,
                                                                const ForkedChildOptions& options) {
    using boost::asio::execution_context;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    if (options.notified) options.notified->notify_fork(execution_context::fork_prepare);
    const pid_t child = ::fork();
    if (child < 0) {
        if (options.notified) options.notified->notify_fork(execution_context::fork_parent);
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        int status = 1;
        try {
            if (options.notified) options.notified->notify_fork(execution_context::fork_child);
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
    if (options.notified) options.notified->notify_fork(execution_context::fork_parent);
    ::close(ends[1]);
    std::string report;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    while (!ended) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (options.meanwhile) options.meanwhile();
        pollfd readable{ends[0], POLLIN, 0};
        // With work of its own, the parent looks at the pipe between turns.
        const int wait = options.meanwhile ? 2 : static_cast<int>(left.count());
        if (::poll(&readable, 1, wait) <= 0) continue;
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

inline std::optional<std::vector<std::string>> runInForkedChild(
    const std::function<std::vector<std::string>()>& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ForkedChildOptions options;
    options.limit = limit;
    return runInForkedChild(part, options);
}

}  // namespace zelcora::testsupport
