#include "python/cell_lending.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace solvantrix::python {
namespace {

// The mark of storage lent to more than one write running at the same time
// (writes of several Python threads may end in any order): kept until no
// write runs.
constexpr std::uint64_t kShared = std::numeric_limits<std::uint64_t>::max();

template <class Storage>
struct Retired {
  Storage storage;
  LendMark mark;
};

// Guarded by the interpreter lock, as every caller holds it.
struct Lending {
  std::uint64_t last_write = 0;
  std::vector<std::uint64_t> running;  // the numbers of the running writes
  std::vector<Retired<capsule::Bytes>> retired_bytes;
  std::vector<Retired<std::vector<capsule::SpanTag>>> retired_tags;

  [[nodiscard]] bool lent_to_running_write(LendMark mark) const {
    if (mark.write == kShared) return !running.empty();
    return mark.write != 0 && std::ranges::find(running, mark.write) != running.end();
  }
};

Lending& lending() {
  static Lending state;
  return state;
}

// Leaves the storage allocated for good, without allocating anything.
template <class Storage>
void leak(Storage& storage) noexcept {
  alignas(Storage) unsigned char place[sizeof(Storage)];
  new (place) Storage(std::move(storage));  // never destroyed
}

// Moves `storage` to `retired` when a running write has been lent it; else
// leaves it to be freed with its record.
template <class Storage>
void keep_if_lent(const Lending& state, Storage& storage, LendMark mark,
                  std::vector<Retired<Storage>>& retired) noexcept {
  if (storage.empty() || !state.lent_to_running_write(mark)) return;
  if (retired.size() == retired.capacity()) {
    try {
      retired.reserve(retired.size() * 2 + 8);
    } catch (const std::bad_alloc&) {
      // Freeing it could leave a write reading freed memory; losing it
      // cannot.
      leak(storage);
      return;
    }
  }
  retired.push_back(Retired<Storage>{std::move(storage), mark});  // allocates nothing now
}

void mark_lent(std::uint64_t write, const Lending& state, LendMark& mark) {
  if (mark.write == write) return;
  mark.write = state.lent_to_running_write(mark) ? kShared : write;
}

}  // namespace

CellLending::CellLending() {
  Lending& state = lending();
  state.running.push_back(state.last_write + 1);
  write_ = ++state.last_write;
}

CellLending::~CellLending() {
  Lending& state = lending();
  std::erase(state.running, write_);
  if (state.running.empty()) {
    state.retired_bytes = {};
    state.retired_tags = {};
    return;
  }
  // Other writes still run: keep only what they have been lent.
  const auto unlent = [&state](const auto& entry) { return !state.lent_to_running_write(entry.mark); };
  std::erase_if(state.retired_bytes, unlent);
  std::erase_if(state.retired_tags, unlent);
}

capsule::DataElement CellLending::lend(const DataElementRecord& record) {
  const Lending& state = lending();
  mark_lent(write_, state, record.data_lent);
  mark_lent(write_, state, record.span_tags_lent);
  return capsule::DataElement{capsule::CellBytes::lent(record.data),
                              capsule::SpanTagList::lent(record.span_tags.tags)};
}

void CellLending::retire(DataElementRecord record) noexcept {
  Lending& state = lending();
  if (state.running.empty()) return;  // freed with `record`
  keep_if_lent(state, record.data, record.data_lent, state.retired_bytes);
  keep_if_lent(state, record.span_tags.tags, record.span_tags_lent, state.retired_tags);
}

}  // namespace solvantrix::python
