#pragma once

// The variants of the per-operation error entities and the rule by which a
// response body becomes an entity: the body's shape alone decides, never
// the response status.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/models/conflict_error.h"
#include "api/models/error.h"
#include "api/models/invalid_request_error.h"
#include "api/models/resource_exhausted_error.h"
#include "api/models/resource_not_found_error.h"
#include "api/models/unauthorized_error.h"
#include "common/json_codec.h"
#include "common/json_reader.h"

namespace solvantrix::api::apis {

// A variant that holds an error body accepts a value exactly when the body
// model decodes from it (each member once with a text value, other members
// ignored; or an array of exactly its member texts).
template <class Body>
struct BodyVariant {
  Body value;

  [[nodiscard]] static std::optional<Body> accept_body(std::string_view text) {
    json::Result<Body> body = json::from_text<Body>(text);
    if (!body) return std::nullopt;
    return std::move(*body);
  }
};

struct Status400 : BodyVariant<models::InvalidRequestError> {
  static constexpr std::string_view kName = "Status400";
};
struct Status401 : BodyVariant<models::UnauthorizedError> {
  static constexpr std::string_view kName = "Status401";
};
struct Status404 : BodyVariant<models::ResourceNotFoundError> {
  static constexpr std::string_view kName = "Status404";
};
struct Status409 : BodyVariant<models::ConflictError> {
  static constexpr std::string_view kName = "Status409";
};
struct Status429 : BodyVariant<models::ResourceExhaustedError> {
  static constexpr std::string_view kName = "Status429";
};
struct DefaultResponse : BodyVariant<models::Error> {
  static constexpr std::string_view kName = "DefaultResponse";
};

// Holds nothing; accepts an empty JSON array and nothing else.
struct Status403 {
  static constexpr std::string_view kName = "Status403";
};

// Accepts any JSON value.
struct UnknownValue {
  static constexpr std::string_view kName = "UnknownValue";
  nlohmann::json value;
};

// An entity is a record holding a std::variant of the types above, in the
// order in which decoding tries them.
template <class T>
concept ErrorEntity = requires(const T& entity) {
  typename T::Variant;
  { entity.value } -> std::convertible_to<const typename T::Variant&>;
};

// Debug form of a dynamic JSON value: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"key": ..} (keys sorted).
[[nodiscard]] std::string debug_text(const nlohmann::json& value);

// "Status400(InvalidRequestError { field: \"f\", message: \"m\" })",
// "Status403", "UnknownValue(Array [])", ...
[[nodiscard]] std::string debug_text(const Status400& variant);
[[nodiscard]] std::string debug_text(const Status401& variant);
[[nodiscard]] std::string debug_text(const Status403& variant);
[[nodiscard]] std::string debug_text(const Status404& variant);
[[nodiscard]] std::string debug_text(const Status409& variant);
[[nodiscard]] std::string debug_text(const Status429& variant);
[[nodiscard]] std::string debug_text(const DefaultResponse& variant);
[[nodiscard]] std::string debug_text(const UnknownValue& variant);

template <ErrorEntity Entity>
[[nodiscard]] std::string debug_text(const Entity& entity) {
  return std::visit([](const auto& variant) { return debug_text(variant); }, entity.value);
}

namespace internal {

template <class Variant>
std::optional<Variant> accept(std::string_view text, const nlohmann::json& value) {
  if constexpr (std::same_as<Variant, Status403>) {
    if (value.is_array() && value.empty()) return Variant{};
    return std::nullopt;
  } else if constexpr (std::same_as<Variant, UnknownValue>) {
    return Variant{.value = value};
  } else {
    auto body = Variant::accept_body(text);
    if (!body) return std::nullopt;
    Variant variant;
    variant.value = std::move(*body);
    return variant;
  }
}

template <ErrorEntity Entity, std::size_t I = 0>
std::optional<Entity> first_accepting(std::string_view text, const nlohmann::json& value) {
  using Variant = typename Entity::Variant;
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::nullopt;
  } else {
    if (auto accepted = accept<std::variant_alternative_t<I, Variant>>(text, value)) {
      return Entity{Variant(std::in_place_index<I>, std::move(*accepted))};
    }
    return first_accepting<Entity, I + 1>(text, value);
  }
}

}  // namespace internal

// Decodes a response body as an entity: nothing when the body is not one
// JSON text (white space around it allowed); otherwise the first variant, in
// declaration order, that accepts the value.
template <ErrorEntity Entity>
[[nodiscard]] std::optional<Entity> decode_error_entity(std::string_view text) {
  json::Result<nlohmann::json> value = json::parse_value(text);
  if (!value) return std::nullopt;
  return internal::first_accepting<Entity>(text, *value);
}

}  // namespace solvantrix::api::apis
