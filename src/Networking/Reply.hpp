#pragma once

#include <zelcora/MessageTransportError.hpp>
#include <zelcora/OperationType.hpp>
#include <zelcora/Result.hpp>

#include <functional>
#include <string>

namespace zelcora {

// A reply or progress event as its waiting request receives it: the
// operation its header named, and its payload's bytes (the JSON text of the
// reply envelope, or an event's word).
struct Reply {
    OperationType operation;
    std::string payload;
};

// A reply, or why no usable reply came.
using ReplyResult = Result<Reply, MessageTransportError>;
using ReplyHandler = std::function<void(ReplyResult)>;

}  // namespace zelcora
