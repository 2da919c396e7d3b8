// A payment-terminal device on loopback, for trying the SDK by hand:
//   zelcora_device_simulator [--port N] [--address A]
// It serves until interrupted and prints one line per frame it receives
// (operation and id only: frames carry tokens and one-time passwords).
#include "simulator/DeviceSimulator.hpp"

#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

int usage(std::ostream& out, int code) {
    out << "usage: zelcora_device_simulator [--port N] [--address A]\n"
           "  --port N     port to listen on (default 0: any free port)\n"
           "  --address A  address to listen on (default 127.0.0.1)\n";
    return code;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    zelcora::simulator::DeviceSimulator::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return usage(std::cout, 0);
        }
        if (i + 1 >= argc) {
            return usage(std::cerr, 2);
        }
        std::string_view value = argv[++i];
        if (arg == "--port") {
            if (!parsePort(value, options.port)) {
                std::cerr << "not a port: " << value << "\n";
                return 2;
            }
        } else if (arg == "--address") {
            options.address = std::string(value);
        } else {
            return usage(std::cerr, 2);
        }
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    try {
        zelcora::simulator::DeviceSimulator device(options);
        std::cout << "Device simulator listening on ws://" << device.address() << ":" << device.port() << std::endl;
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
