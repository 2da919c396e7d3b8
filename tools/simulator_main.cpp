// A payment-terminal device on loopback, for trying the SDK by hand:
//   zelcora_device_simulator [--port N] [--address A] [--card-seconds S]
// It serves in the foreground until interrupted and prints one line per frame
// it receives (operation and id only: frames carry tokens and one-time
// passwords). A bad argument, or an address it cannot listen on, is answered
// in one line.
#include "simulator/DeviceSimulator.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

// "a", "a or b", "a, b or c".
std::string oneOf(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    return text;
}

// The sample account book, as the help names it.
std::string sampleLogins() {
    const auto book = zelcora::simulator::Accounts::sample();
    std::vector<std::string> mobiles;
    std::vector<std::string> terminals;
    for (const auto& user : book.users) {
        if (user.mobile) mobiles.push_back(*user.mobile);
    }
    for (const auto& merchant : book.merchants) {
        for (const auto& terminal : merchant.terminals) {
            terminals.push_back(terminal.tid + (terminal.busy == true ? " (busy)" : ""));
        }
    }
    return "Sample accounts: mobile number " + oneOf(mobiles) + ",\none-time password " + book.otp + ", terminal " +
           oneOf(terminals) + ".\n";
}

int usage(std::ostream& out, int code) {
    out << "usage: zelcora_device_simulator [--port N] [--address A] [--card-seconds S]\n"
           "  --port N          port to listen on (default 0: any free port)\n"
           "  --address A       IP address to listen on (default 127.0.0.1)\n"
           "  --card-seconds S  each purchase and refund reads its card for S seconds:\n"
           "                    progress events at once, the outcome after S seconds,\n"
           "                    time to try a cancel (default 0: the outcome at once)\n"
        << sampleLogins();
    return code;
}

// A whole number from 0 to `most`.
bool parseCount(std::string_view text, unsigned most, unsigned& count) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    return ec == std::errc{} && end == text.data() + text.size() && count <= most;
}

}  // namespace

int main(int argc, char** argv) {
    zelcora::simulator::DeviceSimulator::Options options;
    unsigned cardSeconds = 0;
    // A bad argument is answered in one line, before anything listens.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return usage(std::cout, 0);
        }
        if (arg != "--port" && arg != "--card-seconds" && arg != "--address") {
            std::cerr << "unknown option: " << arg << " (--help lists the options)\n";
            return 2;
        }
        if (i + 1 >= argc) {
            std::cerr << arg << " needs a value\n";
            return 2;
        }
        std::string_view value = argv[++i];
        unsigned port = 0;
        if (arg == "--port") {
            if (!parseCount(value, 65535, port)) {
                std::cerr << "not a port: " << value << "\n";
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--card-seconds") {
            if (!parseCount(value, 3600, cardSeconds)) {
                std::cerr << "not a number of seconds up to 3600: " << value << "\n";
                return 2;
            }
        } else {
            // Only an IP address: the device listens on one address, and a
            // name may stand for several.
            boost::system::error_code notAnAddress;
            boost::asio::ip::make_address(value, notAnAddress);
            if (notAnAddress) {
                std::cerr << "not an IP address: " << value << "\n";
                return 2;
            }
            options.address = std::string(value);
        }
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    std::optional<zelcora::simulator::DeviceSimulator> listening;
    try {
        listening.emplace(options);
    } catch (const boost::system::system_error& e) {
        std::cerr << "device simulator: cannot listen on " << options.address << " port " << options.port << ": "
                  << e.code().message() << "\n";
        return 1;
    }
    try {
        auto& device = *listening;
        if (cardSeconds > 0) {
            const auto slowCard = zelcora::simulator::Script{}.withProgress(2).after(std::chrono::seconds(cardSeconds));
            device.script("purchase", slowCard);
            device.script("refund", slowCard);
        }
        const bool v6 = device.address().find(':') != std::string::npos;
        std::cout << "Device simulator listening on ws://" << (v6 ? "[" : "") << device.address() << (v6 ? "]" : "")
                  << ":" << device.port() << std::endl;
        std::size_t next = 0;
        while (stopRequested == 0) {
            auto frame = device.waitForFrame(next, std::chrono::milliseconds(200));
            if (!frame) {
                continue;
            }
            ++next;
            std::cout << "connection " << frame->connection << ": "
                      << (frame->operation.empty() ? "(no operation)" : frame->operation);
            if (!frame->id.empty()) {
                std::cout << " id " << frame->id;
            }
            if (!frame->problem.empty()) {
                std::cout << " [" << frame->problem << "]";
            }
            std::cout << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "device simulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
