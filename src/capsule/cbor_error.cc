/*
 * Renders a codec failure as text, appending the offset when known.
 */
#include "capsule/cbor_error.h"

namespace solvantrix::capsule {

std::string CborError::to_string() const {
  if (!offset) return message;
  return message + " at offset " + std::to_string(*offset);
}

}  // namespace solvantrix::capsule
