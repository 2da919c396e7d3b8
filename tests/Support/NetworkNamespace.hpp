#pragma once

// Network namespaces that a test makes for itself (needs root), so it can
// add, remove and reroute addresses without touching the machine's own
// network. The calling thread can enter one: sockets it opens from then on
// belong there, and threads it starts are born there.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace zelcora::testsupport {

// Runs a shell command; its output when it fails, none when it succeeds.
inline std::optional<std::string> commandFailure(const std::string& command) {
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "cannot run " + command;
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) output += chunk.data();
    if (::pclose(pipe) == 0) return std::nullopt;
    return command + ": " + output;
}

class NetworkNamespace {
public:
    // A new namespace named after `label` and this process, with lo up.
    explicit NetworkNamespace(const std::string& label)
        : name_("zelcora-" + label + "-" + std::to_string(::getpid())) {
        commandFailure("ip netns del " + name_);  // left over from a crashed run
        failure_ = commandFailure("ip netns add " + name_);
        if (!failure_) failure_ = ip("link set lo up");
    }
    ~NetworkNamespace() { commandFailure("ip netns del " + name_); }

    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }
    // Why the namespace could not be made, if it could not.
    const std::optional<std::string>& failure() const { return failure_; }

    // `ip` inside the namespace; why it failed, if it did.
    std::optional<std::string> ip(const std::string& arguments) const {
        return commandFailure("ip -n " + name_ + " " + arguments);
    }

    // The calling thread inside a namespace until this ends.
    class Entered {
    public:
        explicit Entered(const NetworkNamespace& target) : home_(::open("/proc/thread-self/ns/net", O_RDONLY)) {
            const int fd = ::open(("/run/netns/" + target.name_).c_str(), O_RDONLY);
            entered_ = fd >= 0 && home_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }
        ~Entered() {
            if (entered_) ::setns(home_, CLONE_NEWNET);
            if (home_ >= 0) ::close(home_);
        }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

        explicit operator bool() const { return entered_; }

    private:
        int home_;
        bool entered_ = false;
    };

private:
    std::string name_;
    std::optional<std::string> failure_;
};

}  // namespace zelcora::testsupport
