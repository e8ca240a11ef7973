#pragma once

// A least-recently-used map from a key to shared, immutable values, bounded
// both in entries and in the sum of the sizes given with the values. Safe to
// use from several threads at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/lru_map.h"

namespace solvantrix::opawasm::engine {

template <class Value>
class BoundedCache {
 public:
  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };

  BoundedCache(std::size_t max_entries, std::size_t max_bytes) : entries_(max_entries), max_bytes_(max_bytes) {}

  // The value under `key`, now the most recently used; null when absent.
  [[nodiscard]] std::shared_ptr<const Value> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const Entry* found = entries_.get(key);
    return found != nullptr ? found->value : nullptr;
  }

  // Keeps `value` under `key` unless another thread got there first, and
  // returns the value that the cache now holds (or `value` itself when it is
  // larger than the whole cache, which then keeps nothing of it). Evicts the
  // least recently used entries to stay within the bounds.
  std::shared_ptr<const Value> insert(const std::string& key, std::shared_ptr<const Value> value, std::size_t bytes) {
    // Declared before the lock: an evicted value that nothing else holds is
    // freed after the lock is released, not while other threads wait on it.
    std::vector<std::shared_ptr<const Value>> evicted;
    std::lock_guard lock(mutex_);
    if (const Entry* found = entries_.get(key)) return found->value;
    if (bytes > max_bytes_ || entries_.capacity() == 0) return value;
    const auto drop = [&](typename Entries::Entry&& entry) {
      bytes_ -= entry.second.bytes;
      evicted.push_back(std::move(entry.second.value));
    };
    while (bytes_ + bytes > max_bytes_) drop(*entries_.pop_least_recent());
    if (auto replaced = entries_.insert(key, Entry{value, bytes})) drop(std::move(*replaced));
    bytes_ += bytes;
    return value;
  }

  [[nodiscard]] Stats stats() const {
    std::lock_guard lock(mutex_);
    return Stats{entries_.size(), bytes_};
  }

 private:
  struct Entry {
    std::shared_ptr<const Value> value;
    std::size_t bytes;
  };

  using Entries = LruMap<std::string, Entry, TextHash, std::equal_to<>>;

  mutable std::mutex mutex_;
  Entries entries_;
  const std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

}  // namespace solvantrix::opawasm::engine
