#pragma once

#include "simulator/Records.hpp"
#include "simulator/Script.hpp"
#include "simulator/Wire.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelcora::simulator {

// The waiting part of a plan, which its author may take back until it goes
// out (a job's final reply, when the job is cancelled first). Only touched on
// the device thread.
struct Deferred {
    bool withdrawn = false;
    bool sent = false;
};

// What to send in answer to one received frame: some frames at once, then
// perhaps more after a wait.
struct Plan {
    std::vector<wire::OutgoingFrame> now;
    // Sent together, in order, after `delay`, unless `deferred` was withdrawn.
    std::vector<wire::OutgoingFrame> later;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Deferred> deferred;
    // `later` waits for DeviceSimulator::releaseHeld() before its delay starts.
    bool held = false;
};

// The answer a script gives a request whose reply envelope is `envelopeText`:
// its progress events now; its final reply (with its duplicates) after its
// delay, or none when it is silent. A held script keeps back what follows its
// first events; the script's faults strike one frame, the others are the
// device's own.
Plan scriptedPlan(const ReceivedFrame& frame, const Script& script, const std::string& envelopeText,
                  const boost::json::object& deviceMetadata);

}  // namespace zelcora::simulator
