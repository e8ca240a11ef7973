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

// Releases on scope exit what try_shared or try_exclusive took.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag), held_(flag.try_shared()) {}
  ~SharedBorrow() {
    if (held_) flag_.release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  BorrowFlag& flag_;
  bool held_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag), held_(flag.try_exclusive()) {}
  ~ExclusiveBorrow() {
    if (held_) flag_.release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  BorrowFlag& flag_;
  bool held_;
};

}  // namespace solvantrix::python
