#include "python/cell_lending.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace solvantrix::python {
namespace {

// Guarded by the interpreter lock, as every caller holds it.
struct Lending {
  std::size_t writes = 0;
  std::vector<DataElementRecord> retired;
};

Lending& lending() {
  static Lending state;
  return state;
}

}  // namespace

CellLending::CellLending() { ++lending().writes; }

CellLending::~CellLending() {
  Lending& state = lending();
  if (--state.writes == 0) {
    // Moved out first: nothing freed here runs Python code, but the list
    // is left empty and consistent whatever freeing does.
    std::vector<DataElementRecord> retired = std::move(state.retired);
    state.retired.clear();
  }
}

bool CellLending::active() { return lending().writes > 0; }

void CellLending::retire(DataElementRecord record) {
  // A moved vector keeps its heap storage, which is what lent views show.
  if (active()) lending().retired.push_back(std::move(record));
}

}  // namespace solvantrix::python
