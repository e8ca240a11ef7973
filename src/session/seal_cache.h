#pragma once

// The one place that registers sealed capsules with the service. Direct:
// the request is sent and waited for. Buffered (only when asked for and the
// cache is enabled): requests for one capsule (domain, capsule id, create
// token) are merged into one pending request that a background thread sends;
// what is still pending when an entry leaves the cache is sent then, on the
// thread that drops it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/capsule_seal_request.h"
#include "api/models/tag.h"
#include "api/models/tag_summary.h"
#include "session/lru_map.h"
#include "session/session_error.h"

namespace solvantrix::session {

// Sends one seal request; must be safe to call from a background thread.
using SealInvoker = std::function<Result<void>(api::apis::Configuration configuration, std::string domain_id,
                                               std::string id, std::string create_token,
                                               api::models::CapsuleSealRequest seal_request)>;

// The service's seal operation under the service time limit
// ("domain_seal_capsule"); a client error is APIError "invoke seal error: "
// and its debug form.
[[nodiscard]] Result<void> invoke_request(api::apis::Configuration configuration, std::string domain_id,
                                          std::string id, std::string create_token,
                                          api::models::CapsuleSealRequest seal_request);

// Adds b's occurrences to equal tags of a (all five fields), appends the rest.
// Fails (CapsuleError) when a count would pass the largest 32-bit value.
[[nodiscard]] Result<void> merge_unique_tags(std::vector<api::models::TagSummaryUniqueTagsInner>& a,
                                             const std::vector<api::models::TagSummaryUniqueTagsInner>& b);
// Per tag name: the larger unique count, the summed occurrences.
[[nodiscard]] Result<void> merge_elided_tags(std::vector<api::models::TagSummaryElidedTagsInner>& a,
                                             const std::vector<api::models::TagSummaryElidedTagsInner>& b);

struct SealKey {
  std::string domain_id;
  std::string id;
  std::string create_token;
  friend bool operator==(const SealKey&, const SealKey&) = default;
};

struct SealKeyHash {
  std::size_t operator()(const SealKey& key) const;
};

// One buffered capsule: the pending request and at most one send thread.
class BufferedSealInternal {
 public:
  BufferedSealInternal(api::apis::Configuration configuration, std::string domain_id, std::string id,
                       std::string create_token, SealInvoker seal_invoker);
  // Flushes: waits for the thread, then sends what is pending, unless the
  // thread's last send failed; a failure is printed as "error handling tail
  // seal event: <display form>".
  ~BufferedSealInternal();
  BufferedSealInternal(const BufferedSealInternal&) = delete;
  BufferedSealInternal& operator=(const BufferedSealInternal&) = delete;

  // Takes the incoming lists (into an empty slot) or merges them into the
  // pending request, then starts a send thread unless one is running.
  [[nodiscard]] Result<void> consume(std::vector<api::models::TagSummaryUniqueTagsInner>& unique,
                                     std::vector<api::models::TagSummaryElidedTagsInner>& elided,
                                     std::vector<api::models::Tag>& capsule_tags, std::int64_t size,
                                     const std::string& create_token);
  // Never waits: true while the thread runs; a finished thread is joined and
  // its failure returned.
  [[nodiscard]] Result<bool> request_in_flight();
  // Waits for the thread; unless it failed, sends what is pending.
  [[nodiscard]] Result<void> complete();

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<api::models::CapsuleSealRequest> request;
    std::atomic<bool> done{false};
    std::optional<Result<void>> outcome;  // written by the thread before `done`
  };

  [[nodiscard]] Result<void> join_task();

  api::apis::Configuration configuration_;
  std::string domain_id_;
  std::string id_;
  std::string create_token_;
  SealInvoker seal_invoker_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> task_;
};

class SealCache {
 public:
  // Size 0: disabled, every seal goes the direct way.
  explicit SealCache(std::size_t size, SealInvoker seal_invoker = invoke_request);
  // Flushes every buffered entry.
  ~SealCache();
  SealCache(const SealCache&) = delete;
  SealCache& operator=(const SealCache&) = delete;

  [[nodiscard]] Result<void> seal(const api::apis::Configuration& configuration, std::string domain_id, std::string id,
                                  std::string create_token, api::models::CapsuleSealRequest& request, bool async_seal);

  [[nodiscard]] bool enabled() const { return cache_.has_value(); }

 private:
  SealInvoker seal_invoker_;
  std::optional<LruMap<SealKey, std::unique_ptr<BufferedSealInternal>, SealKeyHash>> cache_;
};

}  // namespace solvantrix::session
