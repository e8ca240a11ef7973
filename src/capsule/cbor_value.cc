/*
 * Decodes any CBOR item into a generic CborValue tree, and a map with text keys into a std::map of
 * such values. decode_value switches on the head's major type and recurses into array elements
 * through SeqReader and into map keys and values through read_map. read_map holds the map logic
 * both decoders share: the type check, depth bookkeeping with enter() and leave(), the check of a
 * declared size, and the end at a break. Its callback decodes the key, then reads the value's head
 * with value_head and decodes the value.
 */
#include "capsule/cbor_value.h"

#include <utility>

namespace solvantrix::capsule {
namespace {

// The head of a map entry's value, which cannot be the map's end.
CborResult<ItemHead> value_head(CborReader& reader) {
  CborResult<ItemHead> head = reader.read_head();
  // A break read where a value belongs means an indefinite map closed after a key; without this it
  // would reach decode_simple's "unexpected break".
  if (head && head->is_break()) return std::unexpected(reader.error("a map entry without a value"));
  return head;
}

// Calls `on_entry(key_head)` for every entry of a map, in order; the callback
// decodes the key and then the value, whose head value_head() reads.
template <class OnEntry>
CborResult<void> read_map(CborReader& reader, const ItemHead& head, OnEntry&& on_entry) {
  if (head.major != MajorType::kMap) return std::unexpected(invalid_type(reader, head, "map"));
  if (CborResult<void> ok = reader.enter(); !ok) return ok;
  if (!head.indefinite) {
    // An entry takes at least two bytes, one for the key and one for the value, so a map declaring
    // 1000 entries with only 10 bytes left fails here, before any entry is read.
    if (CborResult<void> ok = reader.check_declared(head.argument, 2); !ok) return ok;
  }
  // An indefinite map loops until a break; a definite one stops after head.argument entries and
  // never reads a closing break.
  for (std::uint64_t i = 0; head.indefinite || i < head.argument; ++i) {
    CborResult<ItemHead> key = reader.read_head();
    if (!key) return std::unexpected(std::move(key).error());
    if (key->is_break()) {
      if (!head.indefinite) return std::unexpected(reader.error("unexpected break in a definite-length map"));
      break;
    }
    if (CborResult<void> ok = on_entry(*key); !ok) return ok;
  }
  reader.leave();
  return {};
}

CborResult<CborValue> decode_simple(CborReader& reader, const ItemHead& head) {
  switch (head.info) {
    // Info 20 to 23 are false, true, null and undefined; 25, 26 and 27 carry half, single and
    // double precision float bits.
    case 20:
      return CborValue{false};
    case 21:
      return CborValue{true};
    case 22:
      return CborValue{CborValue::Null{}};
    case 23:
      return CborValue{CborValue::Undefined{}};
    case 25:
    case 26:
    case 27:
      return CborValue{float_value(head)};
    case 31:
      return std::unexpected(reader.error("unexpected break"));
    default:
      // Any other info takes its simple value from the argument.
      return CborValue{CborValue::Simple{static_cast<std::uint8_t>(head.argument)}};
  }
}

}  // namespace

CborResult<CborValue> decode_value(CborReader& reader, const ItemHead& head) {
  switch (head.major) {
    case MajorType::kUnsigned:
      return CborValue{head.argument};
    case MajorType::kNegative:
      // The raw argument is kept; the value it stands for is -1 - argument, so argument 4 is -5.
      return CborValue{CborValue::Negative{head.argument}};
    case MajorType::kBytes: {
      CborResult<Bytes> bytes = reader.read_byte_string(head);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      return CborValue{std::move(*bytes)};
    }
    case MajorType::kText: {
      CborResult<std::string> text = reader.read_text_string(head);
      if (!text) return std::unexpected(std::move(text).error());
      return CborValue{std::move(*text)};
    }
    case MajorType::kArray: {
      CborResult<SeqReader> seq = SeqReader::open(reader, head, "array");
      if (!seq) return std::unexpected(std::move(seq).error());
      CborValue::Array elements;
      while (true) {
        CborResult<std::optional<ItemHead>> element = seq->next();
        if (!element) return std::unexpected(std::move(element).error());
        if (!*element) return CborValue{std::move(elements)};
        CborResult<CborValue> value = decode_value(reader, **element);
        if (!value) return value;
        elements.push_back(std::move(*value));
      }
    }
    case MajorType::kMap: {
      CborValue::Map entries;
      CborResult<void> ok = read_map(reader, head, [&](const ItemHead& key_head) -> CborResult<void> {
        CborResult<CborValue> key = decode_value(reader, key_head);
        if (!key) return std::unexpected(std::move(key).error());
        CborResult<ItemHead> head_of_value = value_head(reader);
        if (!head_of_value) return std::unexpected(std::move(head_of_value).error());
        CborResult<CborValue> value = decode_value(reader, *head_of_value);
        if (!value) return std::unexpected(std::move(value).error());
        // Entries keep their input order, and a duplicate key stays a separate entry.
        entries.push_back(CborMapEntry{std::move(*key), std::move(*value)});
        return {};
      });
      if (!ok) return std::unexpected(std::move(ok).error());
      return CborValue{std::move(entries)};
    }
    case MajorType::kTag:
      // A tag head falls through to the "unexpected tag" failure below.
      break;
    case MajorType::kSimple:
      return decode_simple(reader, head);
  }
  return std::unexpected(reader.error("unexpected tag"));
}

CborResult<std::map<std::string, CborValue>> decode_text_map(CborReader& reader, const ItemHead& head) {
  std::map<std::string, CborValue> entries;
  CborResult<void> ok = read_map(reader, head, [&](const ItemHead& key_head) -> CborResult<void> {
    // Keys go through decode_text, so a key that is not a text string fails with that decoder's
    // failure text.
    CborResult<std::string> key = decode_text(reader, key_head);
    if (!key) return std::unexpected(std::move(key).error());
    CborResult<ItemHead> head_of_value = value_head(reader);
    if (!head_of_value) return std::unexpected(std::move(head_of_value).error());
    CborResult<CborValue> value = decode_value(reader, *head_of_value);
    if (!value) return std::unexpected(std::move(value).error());
    // For a duplicate key, the last value wins.
    entries.insert_or_assign(std::move(*key), std::move(*value));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok).error());
  return entries;
}

}  // namespace solvantrix::capsule
