#pragma once

// The time limit around every service call of the session but
// authentication. Calls are blocking; the limit is the HTTP client's own
// (CallOptions::time_limit), so nothing runs on after it expires.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/apis/http_client.h"
#include "session/session_error.h"

namespace solvantrix::session {

inline constexpr std::chrono::milliseconds kServiceTimeLimit{15'000};

// The limit every call site passes: kServiceTimeLimit, unless a test has
// shortened it with ScopedServiceTimeLimit.
[[nodiscard]] std::chrono::milliseconds service_time_limit();

// Test seam: replaces the service time limit for its lifetime.
class ScopedServiceTimeLimit {
 public:
  explicit ScopedServiceTimeLimit(std::chrono::milliseconds limit);
  ~ScopedServiceTimeLimit();
  ScopedServiceTimeLimit(const ScopedServiceTimeLimit&) = delete;
  ScopedServiceTimeLimit& operator=(const ScopedServiceTimeLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// The error of an expired limit: OPAError "<name> timed out".
[[nodiscard]] SessionError timed_out(std::string_view name);

// Runs one service call under `limit`. `call(options)` makes the request
// with `options` and returns the client's ApiResult; `translate(result)`
// turns it into a Result<T> (success and the caller's own error texts).
// When the client reports that the limit expired, the result is
// timed_out(name) and `translate` is not called; a call that finished
// before the limit keeps its own result.
template <class Call, class Translate>
auto with_timeout(std::string_view name, std::chrono::milliseconds limit, Call&& call, Translate&& translate)
    -> std::invoke_result_t<Translate, std::invoke_result_t<Call, const api::apis::CallOptions&>> {
  api::apis::CallOptions options;
  options.time_limit = limit;
  auto result = std::forward<Call>(call)(std::as_const(options));
  if (!result.has_value() && result.error().is_timeout()) return std::unexpected(timed_out(name));
  return std::forward<Translate>(translate)(std::move(result));
}

// A limit that covers several calls made one after another (the peer-domain
// lookup with the creation that may follow it): it starts when made and
// keeps its own name for the error when it is what expires.
class ServiceDeadline {
 public:
  ServiceDeadline(std::string_view name, std::chrono::milliseconds limit);

  [[nodiscard]] const std::string& name() const { return name_; }
  // What is left of the limit, never negative.
  [[nodiscard]] std::chrono::milliseconds remaining() const;
  [[nodiscard]] bool expired() const { return remaining().count() <= 0; }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
};

// with_timeout for a call inside `outer`: the call's limit is the smaller of
// its own `limit` and what is left of `outer`. When the limit expires, the
// error names `outer` if the outer deadline has passed, else `name`.
template <class Call, class Translate>
auto with_timeout(const ServiceDeadline& outer, std::string_view name, std::chrono::milliseconds limit, Call&& call,
                  Translate&& translate)
    -> std::invoke_result_t<Translate, std::invoke_result_t<Call, const api::apis::CallOptions&>> {
  const std::chrono::milliseconds left = outer.remaining();
  if (left.count() <= 0) return std::unexpected(timed_out(outer.name()));
  api::apis::CallOptions options;
  options.time_limit = std::min(limit, left);
  auto result = std::forward<Call>(call)(std::as_const(options));
  if (!result.has_value() && result.error().is_timeout()) {
    return std::unexpected(timed_out(left <= limit || outer.expired() ? std::string_view(outer.name()) : name));
  }
  return std::forward<Translate>(translate)(std::move(result));
}

}  // namespace solvantrix::session
