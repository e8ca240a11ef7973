#pragma once

// The borrow state of one instance: any number of shared borrows or one
// exclusive borrow for the length of a call. The interpreter lock is held
// throughout, so a conflict means Python code re-entered the instance while
// a call on it was running.

namespace solvantrix::python {

class BorrowFlag {
 public:
  // False with RuntimeError "Already mutably borrowed" under an exclusive borrow.
  [[nodiscard]] bool try_shared();
  // False with RuntimeError "Already borrowed" under any borrow.
  [[nodiscard]] bool try_exclusive();
  void release_shared() { --state_; }
  void release_exclusive() { state_ = 0; }

 private:
  int state_ = 0;  // > 0: shared borrows; -1: exclusive
};

// Takes a borrow of `flag` for its lifetime, when `take` grants it; held()
// tells whether it did (if not, the Python exception is set).
template <bool (BorrowFlag::*take)(), void (BorrowFlag::*give_back)()>
class ScopedBorrow {
 public:
  explicit ScopedBorrow(BorrowFlag& flag) : flag_(flag), held_((flag.*take)()) {}
  ~ScopedBorrow() {
    if (held_) (flag_.*give_back)();
  }
  ScopedBorrow(const ScopedBorrow&) = delete;
  ScopedBorrow& operator=(const ScopedBorrow&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  BorrowFlag& flag_;
  bool held_;
};

using SharedBorrow = ScopedBorrow<&BorrowFlag::try_shared, &BorrowFlag::release_shared>;
using ExclusiveBorrow = ScopedBorrow<&BorrowFlag::try_exclusive, &BorrowFlag::release_exclusive>;

}  // namespace solvantrix::python
