#pragma once

// A least-recently-used map from a key to shared, immutable values, bounded
// both in entries and in the sum of the sizes given with the values. Safe to
// use from several threads at once.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace solvantrix::opawasm::engine {

template <class Value>
class BoundedCache {
 public:
  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };

  BoundedCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The value under `key`, now the most recently used; null when absent.
  [[nodiscard]] std::shared_ptr<const Value> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->value;
  }

  // Keeps `value` under `key` unless another thread got there first, and
  // returns the value that the cache now holds (or `value` itself when it is
  // larger than the whole cache, which then keeps nothing of it). Evicts the
  // least recently used entries to stay within the bounds.
  std::shared_ptr<const Value> insert(const std::string& key, std::shared_ptr<const Value> value, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(key); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      return found->second->value;
    }
    if (bytes > max_bytes_ || max_entries_ == 0) return value;
    while (!order_.empty() && (order_.size() >= max_entries_ || bytes_ + bytes > max_bytes_)) {
      bytes_ -= order_.back().bytes;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, value, bytes});
    index_.emplace(key, order_.begin());
    bytes_ += bytes;
    return value;
  }

  [[nodiscard]] Stats stats() const {
    std::lock_guard lock(mutex_);
    return Stats{order_.size(), bytes_};
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Value> value;
    std::size_t bytes;
  };

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace solvantrix::opawasm::engine
