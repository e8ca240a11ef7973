#pragma once

// A list of values that either owns its items, as a vector does, or shows
// items that someone else lends it for the length of one call. The write
// road holds cells this way, so that a caller's cells reach the capsule
// without a copy of every cell; whatever changes a lent list first takes a
// copy of its own.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace solvantrix::capsule {

template <class T>
class LendableVector {
 public:
  using value_type = T;
  using const_iterator = const T*;

  LendableVector() = default;
  // Owned items, taken over without copying; implicit, as lists are mostly
  // built from vectors.
  LendableVector(std::vector<T> items) : owned_(std::move(items)) {}  // NOLINT(google-explicit-constructor)
  LendableVector(std::initializer_list<T> items) : owned_(items) {}

  // Items that stay owned by the lender, who keeps them alive and unchanged
  // for as long as this value, and every copy made of it, lives. Copies of
  // a lent list are lent too.
  [[nodiscard]] static LendableVector lent(std::span<const T> items) {
    LendableVector list;
    // An empty list is the same whether lent or owned; owning it keeps a
    // null view meaning "not lent".
    if (!items.empty()) list.lent_ = items;
    return list;
  }

  [[nodiscard]] bool is_lent() const { return lent_.data() != nullptr; }
  [[nodiscard]] std::span<const T> view() const { return is_lent() ? lent_ : std::span<const T>(owned_); }
  operator std::span<const T>() const { return view(); }  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const T* data() const { return view().data(); }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const_iterator begin() const { return data(); }
  [[nodiscard]] const_iterator end() const { return data() + size(); }
  [[nodiscard]] const T& operator[](std::size_t index) const { return data()[index]; }
  [[nodiscard]] const T& front() const { return data()[0]; }
  [[nodiscard]] const T& back() const { return data()[size() - 1]; }

  // The items to change: a lent list first copies them into a vector of
  // its own. Iterators and views taken before are then stale.
  [[nodiscard]] std::vector<T>& own() {
    if (is_lent()) {
      owned_.assign(lent_.begin(), lent_.end());
      lent_ = {};
    }
    return owned_;
  }

  void push_back(T item) { own().push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return own().emplace_back(std::forward<Args>(args)...);
  }
  // Inserts [first, last) before `position`, an iterator of this list.
  template <class Iterator>
  void insert(const_iterator position, Iterator first, Iterator last) {
    const auto offset = position - begin();
    std::vector<T>& items = own();
    items.insert(items.begin() + offset, first, last);
  }
  void clear() {
    lent_ = {};
    owned_.clear();
  }
  void resize(std::size_t count) { own().resize(count); }
  void reserve(std::size_t count) { own().reserve(count); }

  // Removes the items that match; a lent list is copied only when one does.
  template <class Predicate>
  friend std::size_t erase_if(LendableVector& list, Predicate predicate) {
    if (std::none_of(list.begin(), list.end(), predicate)) return 0;
    return std::erase_if(list.own(), predicate);
  }

  // Equal when the items are equal, owned or lent.
  friend bool operator==(const LendableVector& a, const LendableVector& b) {
    return std::ranges::equal(a.view(), b.view());
  }
  friend bool operator==(const LendableVector& a, const std::vector<T>& b) {
    return std::ranges::equal(a.view(), std::span<const T>(b));
  }

 private:
  std::vector<T> owned_;
  std::span<const T> lent_;  // non-null while lent
};

}  // namespace solvantrix::capsule
