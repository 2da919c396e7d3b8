#pragma once

// Reading a frame from the device as a message with a text payload: in one
// pass from its JSON text straight into the message, without a tree of the
// whole frame in between.

#include "Networking/NetworkMessage.hpp"

#include <zelcora/Result.hpp>

#include <string>
#include <string_view>

namespace zelcora {

// The frame as `coding::decoded<NetworkMessage<std::string>>` reads it, with
// the same outcome for every input, its failures word for word: a frame that
// the one pass cannot take as it is (it does not decode, or holds what only
// the reading through a tree settles) is read through the tree.
Result<NetworkMessage<std::string>, coding::DecodingError> decodeFrame(std::string_view bytes);

// The one pass alone: the message, or none when the frame must be read
// through the tree. For tests that hold the two readings side by side.
std::optional<NetworkMessage<std::string>> decodeFrameInOnePass(std::string_view bytes);

}  // namespace zelcora
