#pragma once

#include <boost/asio/io_context.hpp>

namespace zelcora {

// The SDK's one event loop. The application runs it (run, run_for, poll) on
// the thread from which it calls the SDK; every completion handler, callback
// and timer of the SDK runs there, so the SDK's objects need no locks.
//
// It is a plain io_context: whenever it runs out of work (no handler ready,
// no timer or socket waiting) it stops, a poll() included, and a stopped loop
// runs nothing, not even a time-out, until it is restarted. An application
// that pumps it once per frame of its own loop restarts it first:
//
//     auto& queue = zelcora::mainQueue();
//     if (queue.stopped()) queue.restart();
//     queue.poll();
boost::asio::io_context& mainQueue();

}  // namespace zelcora
