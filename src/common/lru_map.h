#pragma once

// A map that holds at most `capacity` entries and forgets the least recently
// used one to make room; a capacity of 0 holds nothing. Looking an entry up
// with get() makes it the most recently used. Entries that leave are handed
// back, so that the caller decides where they are dropped (a value may do
// work when it goes, such as sending what it buffered).
//
// Lookups take any key that `Hash` and `Equal` accept when both declare
// is_transparent (TextHash and std::equal_to<> let a std::string_view find a
// std::string key), so a lookup needs no key object; each key is held once.
// Not safe for concurrent use.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace solvantrix {

// A hash of texts for heterogeneous lookup: std::string, std::string_view and
// C strings hash alike.
struct TextHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class LruMap {
 public:
  using Entry = std::pair<Key, Value>;

  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  [[nodiscard]] std::size_t size() const { return index_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // The value of `key`, made the most recently used; nullptr when absent.
  template <class K>
  [[nodiscard]] Value* get(const K& key) {
    const Position found = locate(*this, key);
    if (found == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found);
    return &found->second;
  }

  // The value of `key` without making it the most recently used.
  template <class K>
  [[nodiscard]] const Value* peek(const K& key) const {
    const auto found = locate(*this, key);
    return found == entries_.end() ? nullptr : &found->second;
  }

  // Inserts or replaces `key` as the most recently used entry. Gives back
  // the replaced entry, or the least recently used one that made room, or,
  // at capacity 0, the entry itself.
  std::optional<Entry> insert(Key key, Value value) {
    if (capacity_ == 0) return Entry(std::move(key), std::move(value));
    std::optional<Entry> removed;
    if (const Position found = locate(*this, key); found != entries_.end()) {
      removed = take(found);
    } else if (index_.size() >= capacity_) {
      removed = pop_least_recent();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.insert(entries_.begin());
    return removed;
  }

  // Removes `key`; gives back its entry when there was one.
  template <class K>
  std::optional<Entry> erase(const K& key) {
    const Position found = locate(*this, key);
    if (found == entries_.end()) return std::nullopt;
    return take(found);
  }

  // Removes the least recently used entry and gives it back.
  std::optional<Entry> pop_least_recent() {
    if (entries_.empty()) return std::nullopt;
    return take(std::prev(entries_.end()));
  }

  // Removes every entry for which `predicate(key, value)` holds; gives the
  // number removed. The entries are dropped here.
  template <class Predicate>
  std::size_t erase_if(Predicate predicate) {
    std::size_t count = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto next = std::next(it);
      if (predicate(std::as_const(it->first), it->second)) {
        take(it);
        ++count;
      }
      it = next;
    }
    return count;
  }

  // Removes every entry, the most recently used first.
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entries = std::list<Entry>;
  using Position = typename Entries::iterator;

  // Up to this many entries a lookup compares keys in order of use instead
  // of hashing `key`: a long text key is found sooner so among a few (a
  // policy's decisions for a column whose cells make the same request), the
  // most recently used first.
  static constexpr std::size_t kScanLimit = 8;

  // The index holds positions in the list and hashes and compares them by
  // their keys, so that the key is stored once and any key the hash and
  // equality accept finds its entry.
  struct IndexHash {
    using is_transparent = void;
    [[no_unique_address]] Hash hash;
    std::size_t operator()(Position position) const { return hash(position->first); }
    template <class K>
      requires(!std::is_same_v<K, Position>)
    std::size_t operator()(const K& key) const {
      return hash(key);
    }
  };
  struct IndexEqual {
    using is_transparent = void;
    [[no_unique_address]] Equal equal;
    bool operator()(Position a, Position b) const { return equal(a->first, b->first); }
    template <class K>
      requires(!std::is_same_v<K, Position>)
    bool operator()(const K& key, Position position) const {
      return equal(key, position->first);
    }
    template <class K>
      requires(!std::is_same_v<K, Position>)
    bool operator()(Position position, const K& key) const {
      return equal(position->first, key);
    }
  };

  // The position of `key` in `self` (const or not), or its end.
  template <class Self, class K>
  static auto locate(Self& self, const K& key) -> decltype(self.entries_.begin()) {
    if (self.index_.size() <= kScanLimit) {
      const IndexEqual& index_equal = self.index_.key_eq();
      for (auto it = self.entries_.begin(); it != self.entries_.end(); ++it) {
        if (index_equal.equal(key, it->first)) return it;
      }
      return self.entries_.end();
    }
    const auto found = self.index_.find(key);
    if (found == self.index_.end()) return self.entries_.end();
    return *found;
  }

  Entry take(Position position) {
    index_.erase(position);  // hashes the key: before it is moved out
    Entry entry(std::move(*position));
    entries_.erase(position);
    return entry;
  }

  std::size_t capacity_;
  Entries entries_;  // the most recently used first
  std::unordered_set<Position, IndexHash, IndexEqual> index_;
};

}  // namespace solvantrix
