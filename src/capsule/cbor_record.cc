/*
 * Formats the fixed failure texts that record and list decoders share; 204 makes a count of 1
 * singular, so 3 gives "… with 3 elements".
 */
#include "capsule/cbor_record.h"

namespace solvantrix::capsule {

std::string record_expectation(std::size_t field_count) {
  return "tuple struct Inner with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
}

CborError invalid_length(const CborReader& reader, std::string_view count, std::string_view expected) {
  return reader.error("invalid length " + std::string(count) + ", expected " + std::string(expected));
}

}  // namespace solvantrix::capsule
