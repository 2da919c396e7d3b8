// Uses the installed SDK through its public headers only: reads a reply
// record from JSON and writes it back, starts a purchase on a terminal that
// has no device, makes the entry object and a device, fails to connect to a
// port where nothing listens, and exits 0 when all of that went as expected.

#include <zelcora/ZelcoraLinkCore.hpp>

#include <chrono>
#include <iostream>

int main() {
    const auto reply = zelcora::fromJson<zelcora::PurchaseResponse>(R"({"status":"declined","isNewTransaction":true})");
    if (!reply || reply->status() != zelcora::TransactionStatus::declined) return 1;
    const auto text = zelcora::toJson(*reply);
    std::cout << "purchase reply: " << (text ? *text : text.error().description()) << "\n";
    if (!text) return 1;

    // Without a device the purchase is answered before start returns.
    auto terminal = zelcora::ZelcoraTerminal::create("terminal-token", "user-token", nullptr);
    auto job = terminal->purchase("JOB-1", "INV-1", 12.5, true, false, true, 60, 5.0);
    bool refused = false;
    job->start([&](auto outcome) { refused = !outcome; });
    std::cout << "purchase without a device: " << zelcora::rawValue(job->status()) << "\n";
    if (!refused || job->status() != zelcora::JobStatus::failed) return 1;

    zelcora::Zelcora sdk;
    // Port 1 on loopback: refused at once.
    auto device = sdk.device("127.0.0.1", 1);

    int answers = 0;
    bool connected = true;
    device->connect(0.5, [&](bool result) {
        ++answers;
        connected = result;
    });
    auto& queue = zelcora::mainQueue();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answers == 0 && std::chrono::steady_clock::now() < deadline) {
        queue.restart();
        queue.run_for(std::chrono::milliseconds(50));
    }
    std::cout << "connect answered " << answers << " time(s), connected: " << std::boolalpha << connected << "\n";
    return answers == 1 && !connected ? 0 : 1;
}
