/*
 * Makes new message ids by delegating to the UUID text helper.
 */
#include "Networking/NetworkMessage.hpp"

#include "Utilities/Utils.hpp"

namespace zelcora {

std::string newMessageId() {
    return newUUIDString();
}

}  // namespace zelcora
