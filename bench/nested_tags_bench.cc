// One cell carrying many nested span tags (tag i over bytes i to L - i, the
// innermost named pii), read without the service under
// tests/policies/read_policy.wat, which redacts pii: unsealing, then reading
// the session capsule (its read context without read logging) as Python's
// read_all reads it (without span tags) and as the C++ read_all does (with
// them). Prints the time and peak memory of each (heap blocks and mapped
// buffers together, bench/memory_meter.h, and the resident set's growth)
// against the goal.
//
//   nested_tags_bench [count (2000)] [names: distinct | same (distinct)]
//
// distinct names every tag t<i>, so that every span's policy request grows
// with the tags over it; same names them all nest, with values v<i>.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "memory_meter.h"
#include "capsule/capsule.h"
#include "capsule/compact_capsule.h"
#include "session/session_capsule.h"

namespace {

using namespace solvantrix;
using Clock = std::chrono::steady_clock;

constexpr double kSecondsGoal = 1.0;  // "well under" it
constexpr double kMemoryGoalKib = 50 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

capsule::CapsuleTag tag(std::string name, std::string value) {
  return capsule::CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), "bench", {1, 0, 0}};
}

struct Measure {
  double seconds;
  double peak_kib;
  double resident_kib;
};

// Runs `work` and measures it; `work` returns false on failure.
template <class Work>
Measure measure(Work&& work) {
  const long long before = memory_meter::bytes();
  memory_meter::reset_peak();
  const long long resident_before = memory_meter::reset_resident_peak();
  const Clock::time_point start = Clock::now();
  if (!work()) std::exit(1);
  const double seconds = seconds_since(start);
  return Measure{seconds, static_cast<double>(memory_meter::peak() - before) / 1024.0,
                 static_cast<double>(memory_meter::resident_peak_kib() - resident_before)};
}

void report(const char* what, const Measure& m) {
  const bool met = m.seconds < kSecondsGoal && m.peak_kib < kMemoryGoalKib && m.resident_kib < kMemoryGoalKib;
  std::printf("%-40s %.3f s, peak memory +%.0f KiB, RSS growth +%.0f KiB: %s\n", what, m.seconds, m.peak_kib,
              m.resident_kib, met ? "within the goal" : "NOT within the goal");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const bool distinct = !(argc > 2 && std::string(argv[2]) == "same");

  const std::string policy = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/read_policy.wat");
  auto engine = session::PolicyEngine::create(std::vector<std::uint8_t>(policy.begin(), policy.end()));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().display().c_str());
    return 1;
  }

  const std::size_t length = 2 * count + 10;
  capsule::DataElement cell{capsule::Bytes(length, 'x'), {}};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = i + 1 == count ? "pii" : distinct ? "t" + std::to_string(i) : "nest";
    cell.tags.push_back(capsule::SpanTag{tag(name, "v" + std::to_string(i)), i, length - i});
  }
  capsule::Capsule capsule;
  capsule.header.domain_id = "dm-AAAAAAAAAAA";
  capsule.header.capsule_id = "ca-AAAAAAAAAAAAAAAAAAAAAA";
  capsule.body.columns = {capsule::Column{"c", {}, false}};
  capsule.body.rows = {{std::move(cell)}};
  const std::vector<std::uint8_t> key(32, 7);
  const std::array<std::uint8_t, capsule::kNonceSize> nonce{};
  auto sealed = capsule.seal(capsule::SecretBytes(capsule::BytesView(key)), nonce);
  if (!sealed) return 1;
  capsule = {};
  std::printf("%zu nested span tags, %s names; sealed body %zu bytes\n", count, distinct ? "distinct" : "equal",
              static_cast<std::size_t>(sealed->len()));

  auto shared = std::make_shared<session::SharedPolicyEngine>();
  shared->engine = std::move(*engine);
  for (const bool with_span_tags : {false, true}) {
    const Measure m = measure([&] {
      auto opened = capsule::unseal_compact(*sealed, capsule::SecretBytes(capsule::BytesView(key)), "token",
                                            /*disable_read_logging=*/true);
      if (!opened) return false;
      std::vector<session::SessionCapsule::OpenedCapsule> capsules;
      capsules.emplace_back(shared, std::move(*opened));
      const session::SessionCapsule session_capsule("dm-AAAAAAAAAAA", {}, std::move(capsules), "");
      auto read = with_span_tags ? session_capsule.read_all({{"purpose", "bench"}})
                                 : session_capsule.read_all_without_span_tags({{"purpose", "bench"}});
      if (!read) {
        std::fprintf(stderr, "%s\n", read.error().display().c_str());
        return false;
      }
      const capsule::BytesView returned = read->records.cell(0, 0);
      return std::string(returned.begin(), returned.end()).find("{redacted}") != std::string::npos;
    });
    report(with_span_tags ? "open + read_all (C++, with span tags):" : "open + read_all (as from Python):", m);
  }
  const auto stats = shared->engine->stats();
  std::printf("decision cache: %llu hits, %llu evaluations\n", static_cast<unsigned long long>(stats.cache_hits),
              static_cast<unsigned long long>(stats.evaluations));
  std::printf("goal: well under %.0f s and under %.0f MiB\n", kSecondsGoal, kMemoryGoalKib / 1024);
  return 0;
}
