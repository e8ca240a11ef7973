#pragma once

#include <memory>

namespace solvantrix {

// Frees a C library handle with its own release function, for
// std::unique_ptr<Handle, CDeleter<&release>>.
template <auto Free>
struct CDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

}  // namespace solvantrix
