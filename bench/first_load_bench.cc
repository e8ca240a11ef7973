// The first open of a policy in a new process, as a short program (a
// script, a worker started per job) pays it: each run is a process of its
// own that creates the session's policy engine from the module's bytes
// (engine start, compilation or the checked compiled code from the
// compilation cache's folder, instantiation, data document) and evaluates
// one span request. Modules of a compiled policy's shape
// (bench/policy_modules.h) of about 131, 314 and 884 KB, each:
//  - never loaded: the user's cache folder is new and empty;
//  - loaded before: a run before has loaded the same module;
//  - no disk cache: the cache folder cannot be made (XDG_CACHE_HOME under
//    /dev/null), so every process compiles.
// Cases take turns run by run. Prints the median and the minimum of the
// open (engine creation and first evaluation, timed in the child) and of
// the whole process (timed by the parent: start-up and shared-library
// loading included), and beside "loaded before" the goal: within 5x the
// time the policy format's reference host (JavaScript) takes to load the
// same module, as measured on the reference machine.
//
// Usage: first_load_bench [runs per case, default 7]
//        first_load_bench --write DIR   (writes the three modules there)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "policy_modules.h"
#include "session/policy_engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// In the child: prints the open's time in microseconds.
int child(const char* module_path) {
  std::ifstream in(module_path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string module = bytes.str();
  const Clock::time_point start = Clock::now();
  auto engine = solvantrix::session::PolicyEngine::create(
      std::vector<std::uint8_t>(module.begin(), module.end()));
  if (!engine) {
    std::fprintf(stderr, "open failed: %s\n", engine.error().message.c_str());
    return 1;
  }
  const solvantrix::session::TagPair tags[] = {{"pii", "true"}, {"source", "crm"}};
  std::string request;
  solvantrix::session::write_policy_request(request, tags, {{"purpose", "analytics"}}, {});
  auto decision = (*engine)->decide(request);
  if (!decision) {
    std::fprintf(stderr, "evaluation failed: %s\n", decision.error().message.c_str());
    return 1;
  }
  std::printf("%.1f\n", micros_since(start));
  return 0;
}

// The reference host's load times of the three modules, in milliseconds,
// and how many times that a policy loaded before may take.
struct Reference {
  std::size_t kilobytes;
  double load_ms;
};
constexpr Reference kReferences[] = {{131, 13.0}, {314, 15.0}, {884, 26.5}};
constexpr double kGoalFactor = 5.0;

struct Sample {
  double open_us;
  double process_us;
};

Sample run_child(const std::string& module_path, const std::string& cache_home) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    execl("/proc/self/exe", "first_load_bench", "--child", module_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double process_us = micros_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    std::fprintf(stderr, "child failed for %s\n", module_path.c_str());
    std::exit(1);
  }
  return Sample{std::atof(text.c_str()), process_us};
}

double median_ms(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2] / 1000;
}

void report(const std::string& name, const std::vector<Sample>& samples) {
  const auto line = [&](const char* what, std::vector<double> values) {
    const double least = *std::min_element(values.begin(), values.end()) / 1000;
    return std::string(what) + " median " + std::to_string(median_ms(std::move(values))).substr(0, 7) +
           " ms  min " + std::to_string(least).substr(0, 7) + " ms";
  };
  std::vector<double> open;
  std::vector<double> process;
  for (const Sample& s : samples) {
    open.push_back(s.open_us);
    process.push_back(s.process_us);
  }
  std::printf("%-34s %s   %s   (%zu runs)\n", name.c_str(), line("open", open).c_str(),
              line("process", process).c_str(), samples.size());
}

// The goal beside the figures of a policy loaded before.
void report_goal(const Reference& reference, const std::vector<Sample>& before) {
  std::vector<double> open;
  std::vector<double> process;
  for (const Sample& s : before) {
    open.push_back(s.open_us);
    process.push_back(s.process_us);
  }
  const double goal_ms = kGoalFactor * reference.load_ms;
  const double open_ms = median_ms(open);
  const double process_ms = median_ms(process);
  std::printf("%-34s goal: loaded before within %.0fx the reference host's %.1f ms = %.1f ms; "
              "open %.2fx, process %.2fx the reference: %s\n",
              "", kGoalFactor, reference.load_ms, goal_ms, open_ms / reference.load_ms, process_ms / reference.load_ms,
              process_ms <= goal_ms ? "met" : open_ms <= goal_ms ? "met by the open, not the whole process" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--write") {
    for (const std::size_t kilobytes : {131, 314, 884}) {
      std::ofstream(fs::path(argv[2]) / ("policy_" + std::to_string(kilobytes) + ".wasm"), std::ios::binary)
          << solvantrix::bench::policy_module_of_size(kilobytes * 1000);
    }
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  char pattern[] = "/tmp/first_load_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path work(pattern);
  const std::string no_cache = "/dev/null/cache";

  for (const Reference& reference : kReferences) {
    const std::size_t kilobytes = reference.kilobytes;
    const std::string module = solvantrix::bench::policy_module_of_size(kilobytes * 1000);
    const std::string path = (work / ("policy_" + std::to_string(kilobytes) + ".wasm")).string();
    std::ofstream(path, std::ios::binary) << module;
    const std::string warm = (work / ("warm_" + std::to_string(kilobytes))).string();
    static_cast<void>(run_child(path, warm));

    std::vector<Sample> never;
    std::vector<Sample> before;
    std::vector<Sample> uncached;
    for (int i = 0; i < runs; ++i) {
      never.push_back(run_child(path, (work / ("new_" + std::to_string(kilobytes) + "_" + std::to_string(i))).string()));
      before.push_back(run_child(path, warm));
      uncached.push_back(run_child(path, no_cache));
    }
    const std::string size = std::to_string(module.size() / 1000) + " KB";
    report(size + ", never loaded", never);
    report(size + ", loaded before", before);
    report_goal(reference, before);
    report(size + ", no disk cache", uncached);
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
