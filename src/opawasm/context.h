#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/error.h"

namespace solvantrix::opawasm {

// UTC date and time with nanosecond resolution.
using EvaluationTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The per-evaluation state offered to builtins. The owner grants exclusive
// access for every changing operation (it holds the context's lock for a
// whole builtin call); the context itself does no locking.
class EvaluationContext {
 public:
  virtual ~EvaluationContext() = default;

  // The calling thread's own generator; use it within the current call only.
  [[nodiscard]] virtual std::mt19937_64& get_rng() = 0;
  // The evaluation time: constant between two evaluation_start calls.
  [[nodiscard]] virtual EvaluationTime now() const = 0;
  // Drops every cached value and reads the clock.
  virtual void evaluation_start() = 0;

  // The cached value under the compact JSON text of `key`, read as V; a
  // stored null reads as no value; a value of another shape fails.
  template <class V, class K>
  [[nodiscard]] Result<std::optional<V>> cache_get(const K& key) {
    std::optional<nlohmann::json> stored = cache_lookup(json::to_text(key));
    if (!stored) return std::optional<V>();
    json::Result<std::optional<V>> value = json::from_text<std::optional<V>>(json::to_compact(*stored));
    if (!value) return std::unexpected(Error(value.error().to_string()));
    return std::move(*value);
  }

  // Stores `content` under the compact JSON text of `key`, replacing any
  // earlier value.
  template <class K, class V>
  [[nodiscard]] Result<void> cache_set(const K& key, const V& content) {
    json::Result<nlohmann::json> value = json::parse_value(json::to_text(content));
    if (!value) return std::unexpected(Error(value.error().to_string()));
    cache_store(json::to_text(key), std::move(*value));
    return {};
  }

 protected:
  [[nodiscard]] virtual std::optional<nlohmann::json> cache_lookup(const std::string& key_text) const = 0;
  virtual void cache_store(std::string key_text, nlohmann::json value) = 0;
};

// The one evaluation context: a value cache and the evaluation time (the
// Unix epoch until the first evaluation starts).
class DefaultContext final : public EvaluationContext {
 public:
  std::unordered_map<std::string, nlohmann::json> cache;
  EvaluationTime evaluation_time{};

  [[nodiscard]] std::mt19937_64& get_rng() override;
  [[nodiscard]] EvaluationTime now() const override { return evaluation_time; }
  void evaluation_start() override;

 protected:
  [[nodiscard]] std::optional<nlohmann::json> cache_lookup(const std::string& key_text) const override;
  void cache_store(std::string key_text, nlohmann::json value) override;
};

}  // namespace solvantrix::opawasm
