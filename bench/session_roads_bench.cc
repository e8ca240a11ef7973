// The session's own time for the work of bench/python_bench.py, without
// Python: encapsulate rows x 3 short cells (one span tag per cell) into a
// bundle in memory, then open the bundle and read it back as read_all does
// from Python (without span tags).
// Needs a running service (SOLVANTRIX_API_URL, SOLVANTRIX_API_KEY), which
// python_bench.py starts.
//
//   session_roads_bench <domain id> <read context> [rows] [repeats]
//
// Prints one line per repeat: "encapsulate <seconds> open_read <seconds>
// open <seconds> copy <seconds> records <count> encapsulate_lent <seconds>",
// where copy is the time to build the session's input cells from cells
// already in memory, and encapsulate_lent the same write with every cell
// lent from those cells instead (as the Python layer hands them over).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/session.h"

namespace {

using namespace solvantrix;
using Clock = std::chrono::steady_clock;

constexpr const char* kSpanTags[3] = {"name", "pii", "public"};

capsule::CapsuleTag tag(std::string name) {
  return capsule::CapsuleTag{std::move(name), capsule::TagType::Str, "", "bench", {1, 0, 0}};
}

// The cells python_bench.py builds: "r<row>c<column>", tagged whole.
std::vector<std::vector<capsule::DataElement>> make_rows(std::size_t count) {
  std::vector<std::vector<capsule::DataElement>> rows(count);
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::string text = "r";
      text += std::to_string(r);
      text += 'c';
      text += std::to_string(c);
      capsule::DataElement cell{capsule::Bytes(text.begin(), text.end()), {}};
      cell.tags.push_back(capsule::SpanTag{tag(kSpanTags[c]), 0, text.size()});
      rows[r].push_back(std::move(cell));
    }
  }
  return rows;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: session_roads_bench <domain id> <read context> [rows] [repeats]\n");
    return 2;
  }
  const std::size_t rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;

  auto session = session::Session::create(argv[1]);
  if (!session) {
    std::fprintf(stderr, "session: %s\n", session.error().display().c_str());
    return 1;
  }
  const std::vector<capsule::Column> columns = {{"name", {}, false}, {"email", {}, false}, {"note", {}, false}};
  const std::vector<std::vector<capsule::DataElement>> data = make_rows(rows);

  for (int i = 0; i < repeats; ++i) {
    // The copies stand for what the Python layer hands over; the session's
    // time does not include them.
    Clock::time_point start = Clock::now();
    auto columns_copy = columns;
    auto data_copy = data;
    const double copy = seconds_since(start);
    session::EncapsulateConfig config;
    config.write_context_name = "bench";
    start = Clock::now();
    auto bundle = (*session)->encapsulate_to_bytes(std::move(columns_copy), std::move(data_copy), {}, config);
    const double encapsulate = seconds_since(start);
    if (!bundle) {
      std::fprintf(stderr, "encapsulate: %s\n", bundle.error().display().c_str());
      return 1;
    }

    start = Clock::now();
    auto opened = (*session)->from_raw(std::move(bundle->first), argv[2]);
    const double open = seconds_since(start);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
      return 1;
    }
    std::size_t records = 0;
    {
      // Releasing the result is part of the read, as it is for the Python
      // layer, which converts the result and drops it before returning.
      auto read = opened->capsule.read_all_without_span_tags({});  // what the Python read_all calls
      if (!read) {
        std::fprintf(stderr, "read: %s\n", read.error().display().c_str());
        return 1;
      }
      records = read->records.size();
    }
    const double open_read = seconds_since(start);
    // The same write again, every cell lent rather than copied.
    std::vector<std::vector<capsule::DataElement>> lent(data.size());
    for (std::size_t r = 0; r < data.size(); ++r) {
      lent[r].reserve(data[r].size());
      for (const capsule::DataElement& cell : data[r]) {
        lent[r].push_back(
            capsule::DataElement{capsule::CellBytes::lent(cell.data), capsule::SpanTagList::lent(cell.tags)});
      }
    }
    auto lent_columns = columns;
    start = Clock::now();
    auto lent_bundle = (*session)->encapsulate_to_bytes(std::move(lent_columns), std::move(lent), {}, config);
    const double encapsulate_lent = seconds_since(start);
    if (!lent_bundle) {
      std::fprintf(stderr, "encapsulate: %s\n", lent_bundle.error().display().c_str());
      return 1;
    }
    std::printf("encapsulate %.6f open_read %.6f open %.6f copy %.6f records %zu encapsulate_lent %.6f\n", encapsulate,
                open_read, open, copy, records, encapsulate_lent);
  }
  return 0;
}
