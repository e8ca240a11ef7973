#include <nanobind/nanobind.h>

NB_MODULE(solvantrix_engine, module) {
  module.doc() = "Native engine of the Solvantrix data-protection SDK.";
}
