/*
 * Reaches into a received frame's parsed JSON for its header, its payload and the header's
 * authInfo object. Each returns null at the first step where the frame did not parse, is not an
 * object, lacks the key or holds a non-object there.
 */
#include "simulator/Records.hpp"

#include <boost/json/object.hpp>

namespace zelcora::simulator {

const boost::json::object* ReceivedFrame::header() const {
    if (!json || !json->is_object()) {
        return nullptr;
    }
    const auto* h = json->as_object().if_contains("header");
    return h != nullptr ? h->if_object() : nullptr;
}

const boost::json::object* ReceivedFrame::payload() const {
    if (!json || !json->is_object()) {
        return nullptr;
    }
    const auto* p = json->as_object().if_contains("payload");
    return p != nullptr ? p->if_object() : nullptr;
}

const boost::json::object* ReceivedFrame::authInfo() const {
    const auto* h = header();
    // Goes through header(), so an unparsed or headerless frame also yields null here.
    const auto* a = h != nullptr ? h->if_contains("authInfo") : nullptr;
    return a != nullptr ? a->if_object() : nullptr;
}

}  // namespace zelcora::simulator
