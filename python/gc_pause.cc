#include "python/gc_pause.h"

#include <Python.h>

namespace solvantrix::python {

// Before 3.10 the interpreter offers no C call for this; the collector then
// runs as it would.
#if PY_VERSION_HEX >= 0x030A0000
CollectorPause::CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}

CollectorPause::~CollectorPause() {
  if (was_enabled_) PyGC_Enable();
}
#else
CollectorPause::CollectorPause() = default;

CollectorPause::~CollectorPause() = default;
#endif

}  // namespace solvantrix::python
