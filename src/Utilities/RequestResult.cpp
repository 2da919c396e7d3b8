/*
 * Builds the reason text for a success reply that came without its response, naming the operation.
 */
#include "Utilities/RequestResultCoding.hpp"

#include "Utilities/Utils.hpp"

namespace zelcora {

std::string missingResponseReason(OperationType operation) {
    return camelCaseToPlain(rawValue(operation)) + " result status is success but the response is missing.";
}

}  // namespace zelcora
