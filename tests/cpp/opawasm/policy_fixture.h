/*
 * Helpers shared by the loading and cache tests. `module_source` reads a guest from disk, `edited`
 * applies `Edit`s to it in order, `compile` turns it into an `engine::Module` while recording
 * failures, and `load` goes on to a `Policy` with an empty data document. `guest_word` reads the
 * little-endian counters that the guests keep at `kFreeCount` and `kLastParseLength`.
 * `RecordingSubscriber` installs itself globally for its lifetime and stores events together with
 * the span stack that was open when each one was emitted.
 */
#pragma once

// Test helpers: the guest modules under tests/policies/, edited copies of
// them, loading them into a store, and a recorder of tracing events.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tracing.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"

namespace solvantrix::opawasm::testing {

// One textual change of a module source: `from` must occur in it.
struct Edit {
  std::string from;
  std::string to;
};

inline std::string module_source(std::string_view name) {
  // The path is built from `SOLVANTRIX_SOURCE_DIR`, which the build must define.
  const std::string path = std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // A missing file records a failure but still returns an empty string, which then fails to
  // compile.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string edited(std::string source, const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    // Only the first match is replaced, and each edit searches the output of the previous ones.
    const std::size_t at = source.find(edit.from);
    EXPECT_NE(at, std::string::npos) << "edit anchor not found: " << edit.from;
    // A missing anchor is reported but skipped, so the remaining edits still apply.
    if (at != std::string::npos) source.replace(at, edit.from.size(), edit.to);
  }
  return source;
}

inline std::optional<engine::Module> compile(std::string_view source) {
  engine::Outcome<engine::Module> module = engine::Module::compile(source);
  if (!module) {
    ADD_FAILURE() << "module does not compile: " << module.error().message;
    return std::nullopt;
  }
  // Returns a copy of the module. The error text reaches the test log only through `ADD_FAILURE`.
  return *module;
}

// Loads `source` (and its empty data document) into `store`.
inline Result<Policy> load(engine::Store& store, std::string_view source) {
  std::optional<engine::Module> module = compile(source);
  if (!module) return std::unexpected(Error("module does not compile"));
  Result<Runtime> runtime = Runtime::create(store, *module);
  if (!runtime) return std::unexpected(std::move(runtime).error());
  // Consumes the runtime, so the returned `Policy` holds everything it loaded.
  return std::move(*runtime).without_data(store);
}

// The 32-bit number the guest keeps at `address`.
inline std::int32_t guest_word(const engine::Store& store, engine::Memory memory, std::size_t address) {
  const std::string_view bytes = store.memory_view(memory).substr(address, 4);
  std::int32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Little-endian: bytes 03 00 00 00 give 3.
    value |= static_cast<std::int32_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
  }
  return value;
}

// Where the test guests count their "opa_free" calls and keep the length of
// the last "opa_json_parse".
inline constexpr std::size_t kFreeCount = 512;
// Four bytes after `kFreeCount`, so the two words are adjacent.
inline constexpr std::size_t kLastParseLength = 516;

struct RecordedEvent {
  tracing::Level level;
  std::string target;
  std::string message;
  std::vector<tracing::Field> fields;
  std::vector<std::string> spans;  // the spans entered when it was emitted, outermost first

  [[nodiscard]] std::optional<std::string> field(std::string_view name) const {
    for (const tracing::Field& f : fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }
};

// Records every span and event while it lives.
class RecordingSubscriber final : public tracing::Subscriber {
 public:
  // Sets the process-wide subscriber to this object, which is why copying is deleted.
  RecordingSubscriber() { tracing::set_subscriber(this); }
  // Clears the subscriber again, so events after destruction are not recorded here.
  ~RecordingSubscriber() override { tracing::set_subscriber(nullptr); }
  RecordingSubscriber(const RecordingSubscriber&) = delete;
  RecordingSubscriber& operator=(const RecordingSubscriber&) = delete;

  // Accepts every level and target, so debug events reach `event` as well.
  [[nodiscard]] bool enabled(tracing::Level, std::string_view) const override { return true; }
  void span_enter(tracing::Level, std::string_view, std::string_view name,
                  const std::vector<tracing::Field>& fields) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // `stack_` is the currently open nesting, while `entered_` keeps every span ever entered.
    stack_.emplace_back(name);
    entered_.push_back({std::string(name), fields});
  }
  void span_exit(std::string_view, std::string_view) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pops the innermost span whatever its name, and ignores an exit with nothing open.
    if (!stack_.empty()) stack_.pop_back();
  }
  void event(tracing::Level level, std::string_view target, std::string_view message,
             const std::vector<tracing::Field>& fields) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the current stack, so each event keeps the spans it was emitted inside.
    events_.push_back({level, std::string(target), std::string(message), fields, stack_});
  }

  struct EnteredSpan {
    std::string name;
    std::vector<tracing::Field> fields;
  };

  [[nodiscard]] std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Filters a locked copy, so it never holds the lock while filtering.
  [[nodiscard]] std::vector<RecordedEvent> events_at(tracing::Level level) const {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events()) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }
  [[nodiscard]] std::vector<EnteredSpan> spans() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  // Leaves `stack_` alone, so spans that are still open stay on the stack.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    entered_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> stack_;
  std::vector<RecordedEvent> events_;
  std::vector<EnteredSpan> entered_;
};

}  // namespace solvantrix::opawasm::testing
