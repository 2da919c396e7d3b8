#include "simulator/Plan.hpp"

namespace zelcora::simulator {

Plan scriptedPlan(const ReceivedFrame& frame, const Script& script, const std::string& envelopeText,
                  const boost::json::object& deviceMetadata) {
    auto operation = script.operation.value_or(frame.operation == "ping" ? "pong" : frame.operation);
    Plan plan;
    for (const auto& word : script.events) {
        plan.now.push_back(wire::eventFrame(frame.id, operation, word, script, deviceMetadata));
    }
    if (script.silent) {
        return plan;
    }
    auto reply = wire::replyFrame(frame.id, operation, envelopeText, script, deviceMetadata);
    plan.later.assign(1 + script.duplicates, reply);
    plan.delay = script.delay;
    return plan;
}

}  // namespace zelcora::simulator
