#pragma once

// The host functions running in one store, innermost last, and what their
// calls back into the guest left behind.
//
// A host function may call the guest again, which may call a host function
// again, and so on: each level is a frame here. A guest call from inside a
// host function is refused when calls nest kMaxNestedCalls deep, and once
// one has failed, every later one from the same host function fails the
// same way, as does the host function itself: the guest must not continue
// on a half-done callback. A host function that fails leaves its failure
// in a slot of the store's, where the guest call that it stops picks it up
// whole, host error included.

#include <optional>
#include <vector>

#include "opawasm/engine/failure.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

class HostCalls {
 public:
  // One host function running: the engine's handle of the guest call that
  // invoked it, and the failure of a call it made back into the guest.
  struct Frame {
    wasmtime_caller_t* caller;
    std::optional<Failure> nested_failure;
  };

  // Makes `frame` the innermost one for as long as it lives. Throws
  // std::bad_alloc when it cannot; nothing is entered then.
  class Entered {
   public:
    Entered(HostCalls& calls, Frame& frame);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    HostCalls& calls_;
    Frame& frame_;
  };

  // Whether no host function runs: a guest call now is an entry from the host.
  [[nodiscard]] bool idle() const { return frames_.empty(); }
  // The engine's caller of the innermost host function; only when not idle.
  [[nodiscard]] wasmtime_caller_t* innermost_caller() const { return frames_.back()->caller; }

  // Why the innermost host function may not call the guest now: a call it
  // made before failed, or calls nest too deep (that failure is then the
  // host function's too). Nothing when idle.
  [[nodiscard]] std::optional<Failure> refusal();
  // A call back into the guest from the innermost host function failed: the
  // host function fails with it, whatever it returns. Nothing when idle.
  void nested_call_failed(const Failure& failure);

  // The slot of the failure with which a host function stopped the guest.
  void hold(Failure failure) { held_ = std::move(failure); }
  [[nodiscard]] std::optional<Failure> take_held();
  void drop_held() { held_.reset(); }

 private:
  std::vector<Frame*> frames_;
  std::optional<Failure> held_;
};

}  // namespace solvantrix::opawasm::engine
