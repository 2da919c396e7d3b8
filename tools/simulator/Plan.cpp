/*
 * Turns a script and a reply envelope into a plan: progress events, perhaps split at a hold point,
 * followed by the final reply and its duplicates. At most one frame carries the script's faults.
 */
#include "simulator/Plan.hpp"

#include <algorithm>
#include <iterator>

namespace zelcora::simulator {
namespace {

// The script as it reads for the frames it does not strike.
Script unstruck(const Script& script) {
    // Only authorization and malformation go back to their defaults, so every other scripted
    // setting still shapes the unstruck frames.
    Script own = script;
    own.authorization = Script{}.authorization;
    own.malformation.reset();
    return own;
}

}  // namespace

Plan scriptedPlan(const ReceivedFrame& frame, const Script& script, const std::string& envelopeText,
                  const boost::json::object& deviceMetadata) {
    auto operation = script.operation.value_or(frame.operation == "ping" ? "pong" : frame.operation);
    const auto eventOperation = script.eventOperation.value_or(operation);
    const Script own = unstruck(script);
    const std::string& struckId = script.id ? *script.id : frame.id;

    std::vector<wire::OutgoingFrame> frames;
    for (std::size_t i = 0; i < script.events.size(); ++i) {
        // Comparing the optional index with i gives false when no event is struck.
        const bool struck = script.struckEvent == i;
        frames.push_back(wire::eventFrame(struck ? struckId : frame.id, eventOperation, script.events[i],
                                          struck ? script : own, deviceMetadata));
    }
    // Three events with heldAfterEvents 1 put event 0 in now, and events 1 and 2 followed by the
    // reply in later. Without a hold point every event goes out now.
    const std::size_t held = std::min(script.heldAfterEvents.value_or(frames.size()), frames.size());

    Plan plan;
    plan.now.assign(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.begin() + held));
    plan.later.assign(std::make_move_iterator(frames.begin() + held), std::make_move_iterator(frames.end()));
    if (!script.silent) {
        // The reply takes the faults only when no event was chosen to carry them.
        const bool struck = !script.struckEvent;
        auto reply = wire::replyFrame(struck ? struckId : frame.id, operation, envelopeText, struck ? script : own,
                                      deviceMetadata);
        // Inserts 1 + duplicates identical copies of the reply. deferred is left empty here.
        plan.later.insert(plan.later.end(), 1 + script.duplicates, reply);
    }
    plan.delay = script.delay;
    plan.held = script.heldAfterEvents.has_value();
    return plan;
}

}  // namespace zelcora::simulator
