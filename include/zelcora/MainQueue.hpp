#pragma once

#include <boost/asio/io_context.hpp>

namespace zelcora {

// The SDK's one event loop. The application runs it (run, run_for, poll) on
// the thread from which it calls the SDK; every completion handler, callback
// and timer of the SDK runs there, so the SDK's objects need no locks.
boost::asio::io_context& mainQueue();

}  // namespace zelcora
