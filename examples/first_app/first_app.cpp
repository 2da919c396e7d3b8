// A first application: connect, log in by mobile number, verify the one-time
// password, connect to a terminal, take a purchase, look it up by its job id,
// log out and disconnect.
#include <zelcora/ZelcoraLinkCore.hpp>

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

using namespace zelcora;

// Starts a request and runs the SDK's loop until the request's handler has
// its answer. The loop stops whenever it runs out of work: restart it first.
template <class Answer, class Request>
Answer await(Request request) {
    std::optional<Answer> answer;
    request([&answer](Answer a) { answer.emplace(std::move(a)); });
    while (!answer) {
        if (mainQueue().stopped()) mainQueue().restart();
        mainQueue().run_one();
    }
    return std::move(*answer);
}

template <class R>
bool failed(const char* step, const R& result) {
    if (!result) std::cout << step << " failed: " << result.error().description() << "\n";
    return !result;
}

int main(int argc, char** argv) {
    const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
    const std::string portText = argc > 2 ? argv[2] : "8765";
    if (address == "--help" || address == "-h") {
        std::cout << "usage: zelcora_first_app [IP-ADDRESS [PORT]] (default: 127.0.0.1 8765)\n";
        return 0;
    }
    // Only an IP address: a name would wait on the system's resolver.
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(address, notAnAddress);
    std::uint16_t port = 0;  // from_chars takes only digits, and only up to 65535
    const auto [end, notAPort] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (notAnAddress || notAPort != std::errc{} || end != portText.data() + portText.size() || port == 0) {
        std::cerr << (address.starts_with('-') ? "unknown option: " + address
                      : notAnAddress          ? "not an IP address: " + address
                                              : "not a port (1-65535): " + portText)
                  << "\n";
        return 2;
    }
    const double timeout = 10;       // seconds each request waits for its answer
    const std::int64_t screen = 60;  // the device's own screen time-out, sent as it is
    setDebugSink(discardDebugLine);  // the SDK's developer lines, not wanted here

    Zelcora sdk;  // one per process
    auto device = sdk.device(address, port);
    if (!await<bool>([&](auto done) { device->connect(timeout, done); })) {
        std::cout << "no device at " << address << " port " << port << "\n";
        return 1;
    }
    auto login = await<AuthResult<AuthenticationObjects>>(
        [&](auto done) { device->login(LoginMethod::mobile("+966500000001"), true, screen, timeout, done); });
    if (failed("login", login)) return 1;
    auto user = await<AuthResult<std::shared_ptr<ZelcoraUser>>>(
        [&](auto done) { login->authentication()->verify("123456", true, screen, timeout, done); });
    if (failed("verification", user)) return 1;
    auto terminal = await<AuthResult<std::shared_ptr<ZelcoraTerminal>>>(
        [&](auto done) { device->connectToTerminal("T1001", (*user)->token(), true, screen, timeout, done); });
    if (failed("terminal connection", terminal)) return 1;

    // The job id is the application's own, new for every job: the device keeps
    // the payment under it. 12.50 for invoice INV-1001: receipt shown, no
    // reversal, screen dismissible, 90 seconds for the card.
    const auto jobID = "ORDER-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    auto job = (*terminal)->purchase(jobID, "INV-1001", 12.50, true, false, true, screen, 90);
    auto purchase = await<Result<PurchaseResponse, GeneralJobError>>([&](auto done) { job->start(done); });
    if (!failed("purchase", purchase)) std::cout << "purchase: " << rawValue(purchase->status()) << "\n";

    // Whatever the purchase answered, the device's record says what was paid.
    auto found = await<QueryResult<TransactionQueryResponse>>(
        [&](auto done) { (*terminal)->getTransaction(jobID, false, screen, timeout, done); });
    if (!failed("look-up", found))
        for (const auto& receipt : found->transactionReceipts().value_or(std::vector<TransactionReceipt>{}))
            std::cout << "receipt of " << jobID << (receipt.is_approved() == true ? ": approved\n" : ": declined\n");

    auto logout = await<AuthResult<bool>>([&](auto done) { device->logout(true, screen, timeout, done); });
    failed("logout", logout);
    device->disconnect();
    return purchase && found && logout ? 0 : 1;
}
