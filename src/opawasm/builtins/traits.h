#pragma once

// The interface through which the policy runtime calls a builtin, and the
// adapter that turns a typed function of zero to four parameters into one:
// JSON argument texts in, one compact JSON text out.

#include <array>
#include <map>
#include <vector>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json_codec.h"
#include "common/tracing.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

namespace solvantrix::opawasm::builtins {

// A builtin as the policy runtime sees it. Implementations hold no state and
// may be shared between threads; the caller holds exclusive access to the
// context for the whole call.
class Builtin {
 public:
  virtual ~Builtin() = default;
  // `args` holds one JSON text per argument, in call order. Yields the
  // result's compact JSON text, or the error: "invalid arguments", "failed
  // to convert first argument" (.. "fourth"), the function's own error
  // unchanged, or "could not serialize result".
  [[nodiscard]] virtual Result<std::string> call(EvaluationContext& context,
                                                 std::span<const std::string> args) const = 0;
};

// What the registry knows of a builtin for its diagnostics frame: the span's
// name and target and one field name per parameter.
struct Frame {
  std::string_view span_name;
  std::string_view target;
  std::array<std::string_view, 4> fields{};
};

namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct IsFuture : std::false_type {
  using Output = T;
};
template <class T>
struct IsFuture<std::future<T>> : std::true_type {
  using Output = T;
};

template <class F>
struct Signature;
template <class R, class... Args>
struct Signature<R (*)(Args...)> {
  using Return = R;
  using Args_ = std::tuple<Args...>;
};

template <class Tuple>
struct StartsWithContext : std::false_type {};
template <class First, class... Rest>
struct StartsWithContext<std::tuple<First, Rest...>> : std::is_same<First, EvaluationContext&> {};

template <bool WithContext, class Tuple>
struct JsonParams {
  using Type = Tuple;
};
template <class First, class... Rest>
struct JsonParams<true, std::tuple<First, Rest...>> {
  using Type = std::tuple<Rest...>;
};

template <class T>
inline constexpr bool kShownAsJson = std::is_same_v<T, nlohmann::json>;
template <>
inline constexpr bool kShownAsJson<std::vector<nlohmann::json>> = true;
template <>
inline constexpr bool kShownAsJson<std::map<std::string, nlohmann::json>> = true;

template <class Tuple>
struct Decayed;
template <class... Ts>
struct Decayed<std::tuple<Ts...>> {
  using Type = std::tuple<std::remove_cvref_t<Ts>...>;
};

inline constexpr std::array<std::string_view, 4> kConvertFailures = {
    "failed to convert first argument", "failed to convert second argument", "failed to convert third argument",
    "failed to convert fourth argument"};

// The debug text of a parameter in a span field.
template <class T>
std::string field_text(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::debug_quote(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (requires { value.debug_text(); }) {
    return value.debug_text();
  } else if constexpr (kShownAsJson<T>) {
    return json::to_text(value);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    std::string out = "{";
    for (const auto& [key, member] : value) {
      if (out.size() > 1) out += ", ";
      out += json::debug_quote(key) + ": " + field_text(member);
    }
    return out + "}";
  } else {
    return "..";
  }
}

}  // namespace internal

// The adapter for the function `Func`. Its signature fixes the three
// properties: CONTEXT (first parameter is EvaluationContext&), ASYNC
// (returns std::future<...>) and RESULT (returns, or the future yields,
// Result<R>).
template <auto Func>
struct BuiltinFunc {
  using Sig = internal::Signature<decltype(Func)>;
  using Return = typename Sig::Return;
  static constexpr bool kContext = internal::StartsWithContext<typename Sig::Args_>::value;
  using Params =
      typename internal::Decayed<typename internal::JsonParams<kContext, typename Sig::Args_>::Type>::Type;
  static constexpr bool kAsync = internal::IsFuture<Return>::value;
  using Output = typename internal::IsFuture<Return>::Output;
  static constexpr bool kResult = internal::IsResult<Output>::value;
  static constexpr std::size_t kArity = std::tuple_size_v<Params>;
  static_assert(kArity <= 4, "builtins take at most four arguments");

  [[nodiscard]] static Result<std::string> call(const Frame* frame, EvaluationContext& context,
                                                std::span<const std::string> args) {
    if (args.size() != kArity) return std::unexpected(Error("invalid arguments"));
    Params params;
    std::optional<Error> failure;
    std::size_t index = 0;
    const auto decode_one = [&](auto& slot) {
      if (failure) return;
      using Slot = std::remove_cvref_t<decltype(slot)>;
      json::Result<Slot> value = json::from_text<Slot>(args[index]);
      if (!value) {
        failure = Error::with_cause(std::string(internal::kConvertFailures[index]), value.error().to_string());
      } else {
        slot = std::move(*value);
      }
      ++index;
    };
    std::apply([&](auto&... slots) { (decode_one(slots), ...); }, params);
    if (failure) return std::unexpected(std::move(*failure));

    std::optional<tracing::Span> span;
    if (frame != nullptr && tracing::enabled(tracing::Level::Info, frame->target)) {
      std::vector<tracing::Field> fields;
      std::size_t i = 0;
      std::apply(
          [&](const auto&... values) {
            ((fields.push_back({std::string(frame->fields[i]), internal::field_text(values)}), ++i), ...);
          },
          params);
      span.emplace(tracing::Level::Info, frame->target, frame->span_name, std::move(fields));
    }

    Output output = invoke(context, std::move(params));
    if constexpr (kResult) {
      if (!output) {
        if (frame != nullptr) {
          tracing::event(tracing::Level::Error, frame->target, "builtin failed",
                         {{"error", output.error().message()}});
        }
        return std::unexpected(std::move(output).error());
      }
      return json::to_text(*output);
    } else {
      return json::to_text(output);
    }
  }

 private:
  static Output invoke(EvaluationContext& context, Params&& params) {
    auto run = [&]() -> Return {
      if constexpr (kContext) {
        return std::apply([&](auto&&... values) { return Func(context, std::move(values)...); }, std::move(params));
      } else {
        (void)context;
        return std::apply([](auto&&... values) { return Func(std::move(values)...); }, std::move(params));
      }
    };
    if constexpr (kAsync) {
      return run().get();
    } else {
      return run();
    }
  }
};

// The Builtin object over one function; it holds nothing but a pointer to
// the registry's static frame description.
template <auto Func>
class WrappedBuiltin final : public Builtin {
 public:
  explicit WrappedBuiltin(const Frame* frame) : frame_(frame) {}
  [[nodiscard]] Result<std::string> call(EvaluationContext& context,
                                         std::span<const std::string> args) const override {
    return BuiltinFunc<Func>::call(frame_, context, args);
  }

 private:
  const Frame* frame_;
};

// Wraps `Func` as an owned Builtin. Cannot fail.
template <auto Func>
[[nodiscard]] std::unique_ptr<Builtin> wrap(const Frame* frame = nullptr) {
  return std::make_unique<WrappedBuiltin<Func>>(frame);
}

}  // namespace solvantrix::opawasm::builtins
