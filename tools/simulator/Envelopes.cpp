/*
 * Builds the success and failure reply objects; an optional response or message is added only when
 * given, so an absent one leaves no key at all.
 */
#include "simulator/Envelopes.hpp"

namespace zelcora::simulator::envelope {

namespace json = boost::json;

json::object success(std::optional<json::object> response) {
    json::object envelope{{"status", "success"}};
    if (response) {
        envelope["response"] = std::move(*response);
    }
    return envelope;
}

json::object failure(std::string_view type, std::optional<std::string_view> message) {
    json::object error{{"type", type}};
    if (message) {
        error["message"] = *message;
    }
    return {{"status", "failure"}, {"error", std::move(error)}};
}

}  // namespace zelcora::simulator::envelope
