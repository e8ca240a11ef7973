#pragma once

// Building blocks for the CBOR codecs of capsule records: a record is a
// definite-length array of its stored fields in declaration order, a list an
// array of its elements. Decoders accept, wherever an array is expected, a
// byte string read as an array of unsigned integers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "capsule/byte_source.h"
#include "capsule/bytes.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_writer.h"

namespace solvantrix::capsule {

// "tuple struct Inner with N elements": what a record of N fields expects.
[[nodiscard]] std::string record_expectation(std::size_t field_count);

// "invalid length {count}, expected {expected}" at the reader's offset.
[[nodiscard]] CborError invalid_length(const CborReader& reader, std::string_view count, std::string_view expected);

// The value type that a field decoder yields.
template <class Decoder>
using DecodedType = typename std::invoke_result_t<Decoder&, CborReader&, const ItemHead&>::value_type;

// Decodes a sequence of exactly sizeof...(Decoders) elements, the i-th with
// the i-th decoder. A sequence that ends early fails with an invalid-length
// failure naming the elements read and `length_expected`; one with surplus
// elements fails the same way. `byte_element_expected` is the expectation
// when the item is a byte of an enclosing byte string.
template <class... Decoders>
[[nodiscard]] CborResult<std::tuple<DecodedType<Decoders>...>> decode_fixed(CborReader& reader, const ItemHead& head,
                                                                            std::string_view byte_element_expected,
                                                                            std::string_view length_expected,
                                                                            Decoders... decoders) {
  CborResult<SeqReader> seq = SeqReader::open(reader, head, byte_element_expected);
  if (!seq) return std::unexpected(std::move(seq).error());
  std::tuple<std::optional<DecodedType<Decoders>>...> slots;
  std::tuple<Decoders...> functions{std::move(decoders)...};
  std::optional<CborError> failure;
  auto step = [&](auto& slot, auto& decoder) {
    CborResult<std::optional<ItemHead>> element = seq->next();
    if (!element) {
      failure = std::move(element).error();
    } else if (!*element) {
      failure = invalid_length(reader, std::to_string(seq->count()), length_expected);
    } else if (auto value = decoder(reader, **element); !value) {
      failure = std::move(value).error();
    } else {
      slot.emplace(std::move(*value));
    }
    return !failure;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (step(std::get<I>(slots), std::get<I>(functions)) && ...); }
  (std::index_sequence_for<Decoders...>{});
  if (failure) return std::unexpected(std::move(*failure));

  // Surplus elements are refused rather than left in the input, where an
  // enclosing list would take them for its own elements.
  CborResult<std::optional<ItemHead>> surplus = seq->next();
  if (!surplus) return std::unexpected(std::move(surplus).error());
  if (*surplus) {
    const std::optional<std::uint64_t> declared = seq->declared();
    const std::string count = declared ? std::to_string(*declared) : "more than " + std::to_string(sizeof...(Decoders));
    return std::unexpected(invalid_length(reader, count, length_expected));
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<DecodedType<Decoders>...>{std::move(*std::get<I>(slots))...};
  }
  (std::index_sequence_for<Decoders...>{});
}

// record_expectation(N), made once: records are decoded by the million.
template <std::size_t N>
[[nodiscard]] const std::string& record_expectation_of() {
  static const std::string text = record_expectation(N);
  return text;
}

// A record of sizeof...(Decoders) fields.
template <class... Decoders>
[[nodiscard]] CborResult<std::tuple<DecodedType<Decoders>...>> decode_record(CborReader& reader, const ItemHead& head,
                                                                             Decoders... decoders) {
  return decode_fixed(reader, head, "tuple struct Inner", record_expectation_of<sizeof...(Decoders)>(),
                      std::move(decoders)...);
}

// What a decoder that keeps its results itself yields.
struct Decoded {};

// A list of any length, each element's head handed to `element`, which
// decodes the element and keeps what it wants of it; nothing is collected.
// Fails as decode_list does.
template <class Decoder>
[[nodiscard]] CborResult<Decoded> decode_each(CborReader& reader, const ItemHead& head, Decoder&& element) {
  CborResult<SeqReader> seq = SeqReader::open(reader, head, "a sequence");
  if (!seq) return std::unexpected(std::move(seq).error());
  while (true) {
    CborResult<std::optional<ItemHead>> next = seq->next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return Decoded{};
    if (CborResult<Decoded> done = element(reader, **next); !done) return done;
  }
}

// A list of any length, each element decoded with `element`.
template <class Decoder>
[[nodiscard]] CborResult<std::vector<DecodedType<Decoder>>> decode_list(CborReader& reader, const ItemHead& head,
                                                                        Decoder element) {
  CborResult<SeqReader> seq = SeqReader::open(reader, head, "a sequence");
  if (!seq) return std::unexpected(std::move(seq).error());
  std::vector<DecodedType<Decoder>> items;
  // The declared count is bounded by the input bytes, not by memory: reserve
  // only a modest head start.
  items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(seq->declared().value_or(0), 1024)));
  while (true) {
    CborResult<std::optional<ItemHead>> next = seq->next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return items;
    auto value = element(reader, **next);
    if (!value) return std::unexpected(std::move(value).error());
    items.push_back(std::move(*value));
  }
}

// The decoder of a record type T: T::cbor_decode.
template <class T>
[[nodiscard]] CborResult<T> decode_as(CborReader& reader, const ItemHead& head) {
  return T::cbor_decode(reader, head);
}

// The decoder of a list of T.
template <class T>
[[nodiscard]] CborResult<std::vector<T>> decode_list_of(CborReader& reader, const ItemHead& head) {
  return decode_list(reader, head, &decode_as<T>);
}

// Reads the next item of `reader` as a T.
template <class T>
[[nodiscard]] CborResult<T> read_item(CborReader& reader) {
  CborResult<ItemHead> head = reader.read_head();
  if (!head) return std::unexpected(std::move(head).error());
  return T::cbor_decode(reader, *head);
}

// Decodes one T from the start of `bytes`; what follows that item is ignored.
template <class T>
[[nodiscard]] CborResult<T> decode_first(BytesView bytes) {
  MemorySource source(bytes);
  CborReader reader(source);
  return read_item<T>(reader);
}

// Writes a list (a vector, or a lendable one) whose elements cannot fail to
// encode.
template <class Items>
void encode_list(CborWriter& writer, const Items& items) {
  writer.array_header(items.size());
  for (const auto& item : items) item.cbor_encode(writer);
}

}  // namespace solvantrix::capsule
