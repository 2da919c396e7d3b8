#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

// The reply envelopes the device puts in a reply's payload string.
namespace zelcora::simulator::envelope {

// {"status": "success"}, with "response" when one is given.
boost::json::object success(std::optional<boost::json::object> response = std::nullopt);

// {"status": "failure", "error": {"type": type, "message": message}}, the
// message left out when there is none.
boost::json::object failure(std::string_view type, std::optional<std::string_view> message = std::nullopt);

}  // namespace zelcora::simulator::envelope
