/*
 * Dispatches typed JSON conversion through Codec<T>: decode and encode forward to the
 * specialisation picked by the concepts and enable_if conditions below, and container codecs
 * recurse into the codec of their element type. Decoding pulls tokens from a Reader, usually
 * peeking at the token kind before consuming anything, and returns the first Error met. Encoding
 * pushes onto a Writer and has no failure path. Records are described by a constexpr table of
 * Field entries whose function pointers decode into a member, encode from it and test whether it
 * is present, so one generic codec serves every record type.
 */
#pragma once

// Typed JSON encoding and decoding. A type takes part by one of:
//  - a built-in codec below (texts, flags, integers, lists, maps, optionals,
//    dynamic values);
//  - being a record: `static constexpr std::string_view kJsonName` and
//    `static constexpr auto json_fields()` returning an array of
//    `json_field<&T::member>("jsonName")` in declaration order;
//  - being an enumeration with a `JsonEnum<E>` specialisation listing its
//    JSON texts in variant order (variant values 0, 1, 2, ...);
//  - its own `static Result<T> json_decode(Reader&)` and/or
//    `void json_encode(Writer&) const`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace solvantrix::json {

// Only declared, never defined: a type that matches none of the specialisations fails to compile
// where it is used. The second parameter exists so that partial specialisations can be enabled
// through std::enable_if_t.
template <class T, class Enable = void>
struct Codec;

template <class E>
struct JsonEnum;  // static constexpr std::array<std::string_view, N> texts;

// A record must expose both a name convertible to std::string_view and a json_fields() callable
// with no object.
template <class T>
concept JsonRecord = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class T>
concept JsonEnumeration = std::is_enum_v<T> && requires { JsonEnum<T>::texts; };

// The return type must be exactly Result<T>. A json_decode returning anything else does not count,
// and the type then falls to the other codecs.
template <class T>
concept SelfDecoding = requires(Reader& r) {
  { T::json_decode(r) } -> std::same_as<Result<T>>;
};

template <class T>
concept SelfEncoding = requires(const T& t, Writer& w) { t.json_encode(w); };

// The template argument must be given explicitly, because it cannot be deduced from the Reader.
template <class T>
[[nodiscard]] Result<T> decode(Reader& reader) {
  return Codec<T>::decode(reader);
}

template <class T>
void encode(Writer& writer, const T& value) {
  Codec<T>::encode(writer, value);
}

// One whole JSON text as T; the failure's to_string() carries the position.
template <class T>
[[nodiscard]] Result<T> from_text(std::string_view text) {
  return decode_whole<T>(text, [](Reader& r) { return decode<T>(r); });
}

// Each call starts a fresh Writer and returns whatever the codec wrote into it.
template <class T>
[[nodiscard]] std::string to_text(const T& value) {
  Writer writer;
  encode(writer, value);
  return writer.take();
}

// ---- records ----

template <class T>
struct Field {
  // The name is matched exactly and case-sensitively against object keys. required is false only
  // for std::optional members. present lets encode omit a member altogether.
  std::string_view name;
  bool required;
  Result<void> (*decode)(Reader&, T&);
  void (*encode)(Writer&, const T&);
  bool (*present)(const T&);
};

// Marks std::optional members; those become non-required fields and are left out of the encoded
// output when empty.
template <class M>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

// Splits a pointer-to-data-member type M C::* into the record type C and the member type M.
template <class P>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};

// Member is a template argument, so the lambdas capture nothing and convert to the plain function
// pointers in Field. That keeps the whole table constexpr.
template <auto Member>
constexpr auto json_field(std::string_view name) {
  using Traits = MemberPointer<decltype(Member)>;
  using C = typename Traits::Class;
  using M = typename Traits::Member;
  return Field<C>{
      name,
      !IsOptional<M>::value,
      [](Reader& r, C& target) -> Result<void> {
        // The value is decoded into a temporary first, so a failed decode leaves the target member
        // unchanged.
        Result<M> value = Codec<M>::decode(r);
        if (!value) return std::unexpected(std::move(value).error());
        target.*Member = std::move(*value);
        return {};
      },
      [](Writer& w, const C& source) { Codec<M>::encode(w, source.*Member); },
      [](const C& source) {
        // An empty optional reports itself as absent, so the record encoder drops its key instead
        // of writing null.
        if constexpr (IsOptional<M>::value) {
          return (source.*Member).has_value();
        } else {
          (void)source;
          return true;
        }
      },
  };
}

// Applies only when the type defines neither json_decode nor json_encode. Defining either one
// switches the type to the self-coding codec for both directions.
template <JsonRecord T>
struct Codec<T, std::enable_if_t<!SelfDecoding<T> && !SelfEncoding<T>>> {
  static Result<T> decode(Reader& r) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t n = fields.size();
    Result<Token> token = r.peek();
    if (!token) return std::unexpected(std::move(token).error());
    // Value-initialised before reading, so members absent from an object keep their defaults; an
    // omitted optional stays empty.
    T value{};
    // In the array form, elements map to fields by position in declaration order and the required
    // flags are ignored. For a record with 3 fields, [1,2] fails with "invalid length 2, expected
    // struct Name with 3 elements", and a fourth element fails as trailing characters.
    if (*token == Token::kArray) {
      if (Result<void> begun = r.begin_array(); !begun) return std::unexpected(std::move(begun).error());
      for (std::size_t i = 0; i < n; ++i) {
        Result<bool> more = r.next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) {
          return std::unexpected(r.error("invalid length " + std::to_string(i) + ", expected struct " +
                                         std::string(T::kJsonName) + " with " + std::to_string(n) +
                                         (n == 1 ? " element" : " elements")));
        }
        if (Result<void> d = fields[i].decode(r, value); !d) return std::unexpected(std::move(d).error());
      }
      Result<bool> more = r.next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (*more) return std::unexpected(r.peek_error("trailing characters"));
      return value;
    }
    // Scalars are consumed by invalid_type so that the message can name the value found.
    if (*token != Token::kObject) return std::unexpected(r.invalid_type("struct " + std::string(T::kJsonName)));
    if (Result<void> begun = r.begin_object(); !begun) return std::unexpected(std::move(begun).error());
    // One flag per field. It catches a key given twice and, after the closing brace, any required
    // field that never appeared.
    std::array<bool, n> seen{};
    while (true) {
      Result<std::optional<std::string>> key = r.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].name == **key) {
          index = i;
          break;
        }
      }
      // Unknown members are skipped whole, nested containers included. skip_value only checks that
      // they are well-formed, so a repeated unknown key is never reported.
      if (index == n) {
        if (Result<void> skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped).error());
        continue;
      }
      if (seen[index]) return std::unexpected(r.error("duplicate field `" + std::string(fields[index].name) + "`"));
      if (Result<void> d = fields[index].decode(r, value); !d) return std::unexpected(std::move(d).error());
      // The flag is set only after a successful decode; a failure has already returned by then.
      seen[index] = true;
    }
    // The check runs after the closing brace has been consumed, so the error points at the end of
    // the object. It reports the first missing field in declaration order.
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(r.error("missing field `" + std::string(fields[i].name) + "`"));
      }
    }
    return value;
  }

  // Always writes the object form, in declaration order, even though decode also accepts arrays.
  static void encode(Writer& w, const T& value) {
    constexpr auto fields = T::json_fields();
    w.begin_object();
    for (const Field<T>& field : fields) {
      if (!field.present(value)) continue;
      w.key(field.name);
      field.encode(w, value);
    }
    w.end_object();
  }
};

// decode exists only for a SelfDecoding type and encode only for a SelfEncoding type. Calling the
// direction the type lacks fails to compile instead of falling back to the record codec.
template <class T>
struct Codec<T, std::enable_if_t<SelfDecoding<T> || SelfEncoding<T>>> {
  static Result<T> decode(Reader& r)
    requires SelfDecoding<T>
  {
    return T::json_decode(r);
  }
  static void encode(Writer& w, const T& value)
    requires SelfEncoding<T>
  {
    value.json_encode(w);
  }
};

// ---- enumerations ----

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string expected_variants(const std::string_view* texts, std::size_t count);

// Reads a variant index from a JSON string or a one-member object whose
// value is null.
[[nodiscard]] Result<std::size_t> decode_variant(Reader& r, const std::string_view* texts, std::size_t count);

// Variants are positions in JsonEnum<E>::texts. Decoding casts the position to E, and encoding
// indexes texts with the enumerator's numeric value, so enumerator values must equal their
// positions in that array.
template <JsonEnumeration E>
struct Codec<E> {
  static Result<E> decode(Reader& r) {
    constexpr auto& texts = JsonEnum<E>::texts;
    Result<std::size_t> index = decode_variant(r, texts.data(), texts.size());
    if (!index) return std::unexpected(std::move(index).error());
    // decode_variant only returns an index below texts.size(), so the cast always yields one of
    // the listed positions.
    return static_cast<E>(*index);
  }
  static void encode(Writer& w, E value) { w.string(JsonEnum<E>::texts[static_cast<std::size_t>(value)]); }
};

// ---- scalars ----

template <>
struct Codec<std::string> {
  static Result<std::string> decode(Reader& r) { return r.expect_string(); }
  static void encode(Writer& w, const std::string& value) { w.string(value); }
};

template <>
struct Codec<bool> {
  static Result<bool> decode(Reader& r) { return r.expect_bool(); }
  static void encode(Writer& w, bool value) { w.boolean(value); }
};

// Covers every integral type except bool and unsigned __int128, which have their own codecs. Range
// checks depend on the integer width and happen in the Reader.
template <class Int>
struct Codec<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool> &&
                                   !std::is_same_v<Int, unsigned __int128>>> {
  static Result<Int> decode(Reader& r) { return r.template expect_integer<Int>(); }
  static void encode(Writer& w, Int value) {
    if constexpr (std::is_signed_v<Int>) {
      w.integer(value);
    } else {
      w.unsigned_integer(value);
    }
  }
};

// Takes any JSON value whole as an nlohmann::json, and writes one back through Writer::value.
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> decode(Reader& r) { return r.read_value(); }
  static void encode(Writer& w, const nlohmann::json& value) { w.value(value); }
};

// Standalone, or inside containers and tuples, JSON null maps to an empty optional and is written
// back as null. As a record member, an empty optional is instead omitted by the record encoder.
template <class V>
struct Codec<std::optional<V>> {
  static Result<std::optional<V>> decode(Reader& r) {
    Result<Token> token = r.peek();
    if (!token) return std::unexpected(std::move(token).error());
    if (*token == Token::kNull) {
      if (Result<void> n = r.read_null(); !n) return std::unexpected(std::move(n).error());
      return std::optional<V>();
    }
    Result<V> value = Codec<V>::decode(r);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<V>(std::move(*value));
  }
  static void encode(Writer& w, const std::optional<V>& value) {
    if (value) {
      Codec<V>::encode(w, *value);
    } else {
      w.null();
    }
  }
};

// Accepts any length, including []. Elements are decoded in order and the first failure aborts the
// whole list.
template <class V>
struct Codec<std::vector<V>> {
  static Result<std::vector<V>> decode(Reader& r) {
    Result<Token> token = r.peek();
    if (!token) return std::unexpected(std::move(token).error());
    if (*token != Token::kArray) return std::unexpected(r.invalid_type("a sequence"));
    if (Result<void> begun = r.begin_array(); !begun) return std::unexpected(std::move(begun).error());
    std::vector<V> out;
    while (true) {
      Result<bool> more = r.next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return out;
      Result<V> element = Codec<V>::decode(r);
      if (!element) return std::unexpected(std::move(element).error());
      out.push_back(std::move(*element));
    }
  }
  static void encode(Writer& w, const std::vector<V>& values) {
    w.begin_array();
    for (const V& v : values) Codec<V>::encode(w, v);
    w.end_array();
  }
};

// Maps from text: a JSON object; a repeated member keeps the later value.
template <class Map>
struct MapCodec {
  using V = typename Map::mapped_type;
  static Result<Map> decode(Reader& r) {
    Result<Token> token = r.peek();
    if (!token) return std::unexpected(std::move(token).error());
    if (*token != Token::kObject) return std::unexpected(r.invalid_type("a map"));
    if (Result<void> begun = r.begin_object(); !begun) return std::unexpected(std::move(begun).error());
    Map out;
    while (true) {
      Result<std::optional<std::string>> key = r.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) return out;
      Result<V> value = Codec<V>::decode(r);
      if (!value) return std::unexpected(std::move(value).error());
      out.insert_or_assign(std::move(**key), std::move(*value));
    }
  }
  static void encode(Writer& w, const Map& values) {
    w.begin_object();
    for (const auto& [k, v] : values) {
      w.key(k);
      Codec<V>::encode(w, v);
    }
    w.end_object();
  }
};

// Only maps keyed by std::string are covered, because JSON object keys are texts.
template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

// Tuples: a JSON array of exactly their members, in order.
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  // For example, std::tuple<int,int,int> read from [1,2] fails with "invalid length 2, expected a
  // tuple of size 3".
  static Result<std::tuple<Ts...>> decode(Reader& r) {
    constexpr std::size_t n = sizeof...(Ts);
    Result<Token> token = r.peek();
    if (!token) return std::unexpected(std::move(token).error());
    if (*token != Token::kArray) return std::unexpected(r.invalid_type("a tuple of size " + std::to_string(n)));
    if (Result<void> begun = r.begin_array(); !begun) return std::unexpected(std::move(begun).error());
    // Every member type must be default-constructible, because the slots are filled in place.
    std::tuple<Ts...> out;
    std::optional<Error> failure;
    std::size_t index = 0;
    // A fold expression cannot return early, so the first failure is stored, and every later slot
    // then does nothing.
    const auto read_one = [&](auto& slot) {
      if (failure) return;
      Result<bool> more = r.next_element();
      if (!more) {
        failure = std::move(more).error();
      } else if (!*more) {
        failure = r.error("invalid length " + std::to_string(index) + ", expected a tuple of size " + std::to_string(n));
      } else {
        using Slot = std::remove_cvref_t<decltype(slot)>;
        Result<Slot> value = Codec<Slot>::decode(r);
        if (!value) {
          failure = std::move(value).error();
        } else {
          slot = std::move(*value);
        }
      }
      ++index;
    };
    // The comma fold evaluates left to right, so the slots are read in tuple order.
    std::apply([&](auto&... slots) { (read_one(slots), ...); }, out);
    if (failure) return std::unexpected(std::move(*failure));
    // After all n members, the array must close; a further element is rejected as trailing
    // characters.
    Result<bool> more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (*more) return std::unexpected(r.peek_error("trailing characters"));
    return out;
  }
  static void encode(Writer& w, const std::tuple<Ts...>& value) {
    w.begin_array();
    std::apply([&](const auto&... members) { (Codec<std::remove_cvref_t<decltype(members)>>::encode(w, members), ...); },
               value);
    w.end_array();
  }
};

// Only encoding is provided for std::array and std::set; decoding either type fails to compile.
template <class V, std::size_t N>
struct Codec<std::array<V, N>> {
  static void encode(Writer& w, const std::array<V, N>& values) {
    w.begin_array();
    for (const V& v : values) Codec<V>::encode(w, v);
    w.end_array();
  }
};

template <class V>
struct Codec<std::set<V>> {
  static void encode(Writer& w, const std::set<V>& values) {
    w.begin_array();
    for (const V& v : values) Codec<V>::encode(w, v);
    w.end_array();
  }
};

// Unsigned 128-bit integers are written as plain JSON integers.
template <>
struct Codec<unsigned __int128> {
  // The largest value, 2^128-1, has 39 decimal digits, so the 40-character buffer fits it.
  static void encode(Writer& w, unsigned __int128 value) {
    char digits[40];
    std::size_t n = 0;
    // The digits come out least significant first: 120 gives "021", which the reversal turns into
    // "120". The do-while writes "0" for zero.
    do {
      digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
      value /= 10;
    } while (value != 0);
    std::string text(digits, n);
    // Written raw, as an unquoted number, since it can exceed the 64-bit integers that the
    // Writer's own integer methods take.
    w.raw(std::string(text.rbegin(), text.rend()));
  }
};

}  // namespace solvantrix::json
