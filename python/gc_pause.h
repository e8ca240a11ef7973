#pragma once

// Keeps the interpreter's cyclic garbage collector from running while a
// large result is built: every container made would otherwise count toward
// the collector's thresholds, and the collections it triggers walk every
// tracked object of the process, the caller's own data included. The
// result's objects hold no cycles; they are collected as usual once the
// collector runs again.
//
// Restores exactly the state it found: a collector the caller had disabled
// stays disabled. Construct and destroy with the interpreter lock held, and
// run no Python code in between (which could see or change the state).

namespace solvantrix::python {

class CollectorPause {
 public:
  CollectorPause();
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_ = false;
};

}  // namespace solvantrix::python
