#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "capsule/bytes.h"
#include "capsule/cbor_reader.h"

namespace solvantrix::capsule {

struct CborMapEntry;

// Any CBOR value, as read from an untyped place such as the parameter map of
// the data-key wrapper. Tags are skipped when reading, like everywhere else.
struct CborValue {
  struct Negative {
    std::uint64_t argument = 0;  // the value is -1 - argument
  };
  struct Null {};
  struct Undefined {};
  struct Simple {
    std::uint8_t value = 0;
  };
  using Array = std::vector<CborValue>;
  using Map = std::vector<CborMapEntry>;  // in input order, keys of any type

  std::variant<std::uint64_t, Negative, Bytes, std::string, Array, Map, bool, Null, Undefined, Simple, double> value;
};

struct CborMapEntry {
  CborValue key;
  CborValue value;
};

// Decodes any value (nesting counted against the reader's limit).
[[nodiscard]] CborResult<CborValue> decode_value(CborReader& reader, const ItemHead& head);

// A map whose keys are all text strings; a repeated key keeps its last value.
// Anything but a map fails expecting "map"; a key that is not text fails
// expecting "string".
[[nodiscard]] CborResult<std::map<std::string, CborValue>> decode_text_map(CborReader& reader, const ItemHead& head);

}  // namespace solvantrix::capsule
