#include <zelcora/MainQueue.hpp>

namespace zelcora {

boost::asio::io_context& mainQueue() {
    // Never destroyed: handlers that outlive main() must not touch a dead loop.
    static auto* queue = new boost::asio::io_context(1);
    return *queue;
}

}  // namespace zelcora
