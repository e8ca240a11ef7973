#pragma once

// A map that holds at most `capacity` entries and forgets the least recently
// used one to make room. Looking an entry up makes it the most recently used.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace solvantrix::session {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruMap {
 public:
  // A capacity of 0 is treated as 1: callers that want no map keep none.
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  [[nodiscard]] std::size_t size() const { return index_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // The entry of `key`, made the most recently used; nullptr when absent.
  [[nodiscard]] Value* get(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }

  // The entry of `key` without making it the most recently used.
  [[nodiscard]] const Value* peek(const Key& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }

  // Inserts or replaces `key` as the most recently used entry. Returns the
  // entry that made room (or the replaced value), so that the caller decides
  // where it is dropped.
  std::optional<std::pair<Key, Value>> insert(Key key, Value value) {
    std::optional<std::pair<Key, Value>> removed;
    if (auto found = index_.find(key); found != index_.end()) {
      removed.emplace(std::move(*found->second));
      entries_.erase(found->second);
      index_.erase(found);
    } else if (index_.size() >= capacity_) {
      auto last = std::prev(entries_.end());
      index_.erase(last->first);
      removed.emplace(std::move(*last));
      entries_.erase(last);
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
    return removed;
  }

  // Removes `key`; returns its entry when there was one.
  std::optional<std::pair<Key, Value>> erase(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    std::optional<std::pair<Key, Value>> removed(std::move(*found->second));
    entries_.erase(found->second);
    index_.erase(found);
    return removed;
  }

  // Removes every entry for which `predicate(key, value)` holds.
  template <class Predicate>
  std::size_t erase_if(Predicate predicate) {
    std::size_t count = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (predicate(std::as_const(it->first), it->second)) {
        index_.erase(it->first);
        it = entries_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    return count;
  }

  // Removes every entry, most recently used first.
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entries = std::list<std::pair<Key, Value>>;
  std::size_t capacity_;
  Entries entries_;
  std::unordered_map<Key, typename Entries::iterator, Hash> index_;
};

}  // namespace solvantrix::session
