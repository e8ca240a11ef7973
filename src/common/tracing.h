#pragma once

// Structured diagnostics: levelled spans and events with a target (the
// module path) and named fields. Nothing is recorded unless a subscriber is
// installed; the engine installs none, so by default every check below is a
// single atomic load.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvantrix::tracing {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string name;
  std::string value;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void span_enter(Level level, std::string_view target, std::string_view name,
                          const std::vector<Field>& fields) = 0;
  virtual void span_exit(std::string_view target, std::string_view name) = 0;
  virtual void event(Level level, std::string_view target, std::string_view message,
                     const std::vector<Field>& fields) = 0;
};

// Installs (or, with nullptr, removes) the process-wide subscriber. The
// subscriber must outlive its installation; meant for tests and embedders.
void set_subscriber(Subscriber* subscriber);

[[nodiscard]] bool enabled(Level level, std::string_view target);

// Emits an event if the level is enabled for the target.
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// An entered span, exited on destruction. Inactive when the level is not
// enabled for the target at construction.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  // Builds the fields only when the span is enabled.
  template <class MakeFields>
  static Span lazy(Level level, std::string_view target, std::string_view name, MakeFields&& make_fields) {
    if (!enabled(level, target)) return Span();
    return Span(level, target, name, std::forward<MakeFields>(make_fields)());
  }
  Span(Span&& other) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  ~Span();

  [[nodiscard]] bool active() const { return active_; }

 private:
  Span() = default;
  bool active_ = false;
  std::string target_;
  std::string name_;
};

}  // namespace solvantrix::tracing
