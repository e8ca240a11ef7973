// The session's two roads against the local fake service (started here, in
// its own process): 100,000 rows x 3 short text cells, one span tag per
// cell, column "name" tagged "pii" so that the read policy redacts it.
//
//   write: encapsulate_to_bytes;  read: from_raw + read_all
//
// Engine time is the road's time minus the time of its service calls, which
// is measured in the same run by timing the same calls made directly with
// the client (median of many). Also: decision-cache hit rate of the read,
// unsealing time of the data capsule on its own (decryption and decoding),
// and the peak memory of each road against the bundle's size: heap blocks
// and mapped buffers together (bench/memory_meter.h), and the resident
// set's growth. The read's memory counts the copy of the bundle it is
// handed. The first repeat's read is the process's first, a cold one.
//
// Usage: session_bench [rows] [policy file] [repeats]
//   (policy file defaults to tests/policies/redact_column.wat)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_meter.h"
#include "api/apis/default_api.h"
#include "capsule/bundle.h"
#include "capsule/compact_capsule.h"
#include "common/base64.h"
#include "session/session.h"

namespace {

using namespace solvantrix;
using Clock = std::chrono::steady_clock;

constexpr const char* kDomain = "dm-BENCHBENCH1";
constexpr const char* kReadContext = "reader";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

// The fake service in a child process, stopped when this object goes.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& policy_path) {
    dir_ = std::filesystem::temp_directory_path() / ("session-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string port_file = (dir_ / "port").string();
    const std::string script = std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/fake_service/server.py";
    const std::string policy = std::string("--policy=") + kReadContext + "=" + policy_path;
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", script.c_str(), "--port", "0", "--port-file", port_file.c_str(), "--setting",
             "api_key=\"bench-key\"", "--setting", "disable_read_logging=false", policy.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) fail("the fake service did not start");
  }
  ~ServiceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

constexpr double kReadMemoryGoal = 4.0;         // peak memory of a read, in bundles
constexpr double kColdReadGoal = 1.5e6;          // cells per second of engine time

capsule::CapsuleTag tag(std::string name, std::string value) {
  return capsule::CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), "bench", {1, 0, 0}};
}

std::vector<std::vector<capsule::DataElement>> make_rows(std::size_t count) {
  static const char* kKinds[3] = {"person", "city", "note"};
  std::vector<std::vector<capsule::DataElement>> rows(count);
  for (std::size_t r = 0; r < count; ++r) {
    rows[r].reserve(3);
    for (std::size_t c = 0; c < 3; ++c) {
      std::string text = "r" + std::to_string(r) + "c" + std::to_string(c);
      capsule::DataElement cell{capsule::Bytes(text.begin(), text.end()), {}};
      cell.tags.push_back(capsule::SpanTag{tag("kind", kKinds[c]), 0, text.size()});
      rows[r].push_back(std::move(cell));
    }
  }
  return rows;
}

// The median time of `calls` runs of `call`.
template <class Call>
double median_seconds(int calls, Call&& call) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const Clock::time_point start = Clock::now();
    call();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct ServiceCallTimes {
  double create = 0, seal = 0, open = 0, log = 0;
};

// Each of the service calls a road makes, made directly with the client.
ServiceCallTimes time_service_calls(const api::apis::Configuration& config, const capsule::SealedCapsule& sealed) {
  ServiceCallTimes t;
  constexpr int kCalls = 40;
  t.create = median_seconds(kCalls, [&] {
    if (!api::apis::domain_create_capsule(config, kDomain, "w", nlohmann::json::object())) fail("create call");
  });
  t.seal = median_seconds(kCalls, [&] {
    api::models::CapsuleSealRequest request;
    request.create_token = "ct";
    request.span_tags.unique_tags.push_back({api::models::Tag{"kind", "person", api::models::TagTypeField::String, "bench", "1.0.0"}, 100000});
    if (!api::apis::domain_seal_capsule(config, kDomain, sealed.header.capsule_id, request)) fail("seal call");
  });
  t.open = median_seconds(kCalls, [&] {
    api::models::CapsuleOpenRequest request{base64::encode(sealed.header.encrypted_dek),
                                            static_cast<std::int64_t>(sealed.header.key_id)};
    if (!api::apis::domain_open_capsule(config, kDomain, sealed.header.capsule_id, kReadContext, request)) fail("open call");
  });
  t.log = median_seconds(kCalls, [&] {
    api::models::AddCapsuleLogEntryRequest request;
    request.open_token = "ot";
    if (!api::apis::domain_add_access_log_entry(config, kDomain, sealed.header.capsule_id, request)) fail("log call");
  });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::string policy =
      argc > 2 ? argv[2] : std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/redact_column.wat";
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const double cells = static_cast<double>(rows) * 3;

  ServiceProcess service(policy);
  setenv("SOLVANTRIX_API_KEY", "bench-key", 1);
  setenv("SOLVANTRIX_API_URL", service.url().c_str(), 1);
  auto session = session::Session::create(kDomain);
  if (!session) fail(session.error().display());

  const std::vector<capsule::Column> columns = {
      {"name", {tag("pii", "")}, false}, {"city", {}, false}, {"note", {}, false}};
  const std::vector<std::vector<capsule::DataElement>> data = make_rows(rows);
  session::EncapsulateConfig config;
  config.write_context_name = "bench";
  config.extra = "bench";

  std::printf("rows %zu, cells %.0f, policy %s\n", rows, cells, std::filesystem::path(policy).filename().c_str());
  double cold_cells_per_second = 0;
  double worst_read_ratio = 0;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    // The copies stand for what the caller hands over; made outside the timing.
    auto columns_copy = columns;
    auto data_copy = data;
    const long long bytes_before_write = memory_meter::bytes();
    memory_meter::reset_peak();
    const long long rss_before_write = memory_meter::reset_resident_peak();
    Clock::time_point start = Clock::now();
    auto written = (*session)->encapsulate_to_bytes(std::move(columns_copy), std::move(data_copy), {}, config);
    const double write_seconds = seconds_since(start);
    if (!written) fail(written.error().display());
    const double write_peak_kib = static_cast<double>(memory_meter::peak() - bytes_before_write) / 1024.0;
    const double write_rss_kib = static_cast<double>(memory_meter::resident_peak_kib() - rss_before_write);
    const double bundle_kib = static_cast<double>(written->first.size()) / 1024.0;

    auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
    if (!bundle || bundle->body.size() != 2) fail("bundle does not import");
    const capsule::SealedCapsule& sealed = bundle->body[1];

    // Decryption and decoding of the data capsule, on their own, after the
    // read below so that the read is the process's first.
    const std::string encrypted(sealed.header.encrypted_dek.begin(), sealed.header.encrypted_dek.end());
    const capsule::Bytes key(encrypted.begin() + static_cast<std::ptrdiff_t>(encrypted.find(':') + 1), encrypted.end());
    const ServiceCallTimes calls = time_service_calls((*session)->client(), sealed);

    const long long bytes_before_read = memory_meter::bytes();
    memory_meter::reset_peak();
    const long long rss_before_read = memory_meter::reset_resident_peak();
    capsule::Bytes bundle_bytes = written->first;
    start = Clock::now();
    auto opened = (*session)->from_raw(std::move(bundle_bytes), kReadContext);
    const double open_seconds = seconds_since(start);
    if (!opened) fail(opened.error().display());
    start = Clock::now();
    auto read = opened->capsule.read_all({});
    const double read_all_seconds = seconds_since(start);
    if (!read) fail(read.error().display());
    const double read_peak_kib = static_cast<double>(memory_meter::peak() - bytes_before_read) / 1024.0;
    const double read_rss_kib = static_cast<double>(memory_meter::resident_peak_kib() - rss_before_read);
    const capsule::BytesView first_cell = read->records.cell(0, 0);
    if (read->records.size() != rows || std::string(first_cell.begin(), first_cell.end()) != "{redacted}") {
      fail("unexpected rows");
    }
    const auto stats = opened->capsule.capsules()[0].first->engine->stats();
    const double lookups = static_cast<double>(stats.cache_hits + stats.evaluations);
    read = std::unexpected(session::SessionError{});
    opened = std::unexpected(session::SessionError{});

    start = Clock::now();
    auto unsealed = capsule::unseal_compact(sealed, capsule::SecretBytes(capsule::BytesView(key)), "", false);
    const double unseal_seconds = seconds_since(start);
    if (!unsealed) fail(unsealed.error().display());
    unsealed = std::unexpected(capsule::CapsuleError{});

    const double write_service = 2 * calls.create + 2 * calls.seal;
    const double read_service = 2 * calls.open + calls.log;
    const double write_engine = write_seconds - write_service;
    const double read_engine = open_seconds + read_all_seconds - read_service;
    const double read_ratio = std::max(read_peak_kib, read_rss_kib) / bundle_kib;
    if (repeat == 0) cold_cells_per_second = cells / read_engine;
    worst_read_ratio = std::max(worst_read_ratio, read_ratio);
    std::printf("write: %.3f s total, %.3f s in service calls, engine %.3f s: %.0f rows/s, %.0f cells/s; "
                "bundle %.0f KiB, peak memory +%.0f KiB (%.2fx bundle), RSS growth +%.0f KiB (%.2fx)\n",
                write_seconds, write_service, write_engine, rows / write_engine, cells / write_engine, bundle_kib,
                write_peak_kib, write_peak_kib / bundle_kib, write_rss_kib, write_rss_kib / bundle_kib);
    std::printf("read%s: open %.3f s + read_all %.3f s, %.3f s in service calls, engine %.3f s: %.0f rows/s, "
                "%.0f cells/s; unseal alone %.3f s (%.0f%% of engine time); decision cache %.4f%% hits "
                "(%llu evaluations); peak memory +%.0f KiB (%.2fx bundle), RSS growth +%.0f KiB (%.2fx)\n",
                repeat == 0 ? " (cold)" : "", open_seconds, read_all_seconds, read_service, read_engine,
                rows / read_engine, cells / read_engine, unseal_seconds, 100 * unseal_seconds / read_engine,
                lookups > 0 ? 100 * static_cast<double>(stats.cache_hits) / lookups : 0.0,
                static_cast<unsigned long long>(stats.evaluations), read_peak_kib, read_peak_kib / bundle_kib,
                read_rss_kib, read_rss_kib / bundle_kib);
  }
  std::printf("goal: read peak memory <= %.0fx the bundle: %.2fx (the larger of the two counts, worst repeat): %s\n",
              kReadMemoryGoal, worst_read_ratio, worst_read_ratio <= kReadMemoryGoal ? "met" : "NOT met");
  std::printf("goal: cold first read >= %.0f cells/s of engine time: %.0f cells/s: %s\n", kColdReadGoal,
              cold_cells_per_second, cold_cells_per_second >= kColdReadGoal ? "met" : "NOT met");
  return 0;
}
