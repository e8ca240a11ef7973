#pragma once

// The one place that registers sealed capsules with the service. Direct:
// the request is sent and waited for. Buffered (only when asked for and the
// cache is enabled): requests for one capsule (domain, capsule id, create
// token) are merged into one pending request that a background thread sends;
// what is still pending when an entry leaves the cache is sent then, on the
// thread that drops it. A request whose first send fails stays pending and
// goes out again with the next send for its capsule or when its entry is
// dropped.
//
// A process made by fork() neither sends nor waits for the entries it
// inherited (their requests are the parent's to send, their threads exist
// only there, and a lock may have been held by one of them at the fork): it
// drops them unsent.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/capsule_seal_request.h"
#include "api/models/tag.h"
#include "api/models/tag_summary.h"
#include "common/lru_map.h"
#include "common/process_lineage.h"
#include "session/cache_key.h"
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

// Merges a later request for the same capsule into `pending`: the counts of
// equal unique tags summed (merge_unique_tags), elided names merged
// (merge_elided_tags), the later capsule-wide tags added at the end, the
// sizes added; `pending` keeps its create token. Fails (CapsuleError) when a
// count or the size would overflow, `pending` then possibly in part merged.
[[nodiscard]] Result<void> merge_into(api::models::CapsuleSealRequest& pending,
                                      const api::models::CapsuleSealRequest& later);

// One buffered capsule: the pending request and at most one send thread.
class BufferedSealInternal {
 public:
  BufferedSealInternal(api::apis::Configuration configuration, std::string domain_id, std::string id,
                       std::string create_token, SealInvoker seal_invoker);
  // Flushes: waits for the thread, then sends what is pending, unless the
  // thread's last send failed; a failure is printed as "error handling tail
  // seal event: <display form>". In a forked child: drops everything unsent.
  ~BufferedSealInternal();
  BufferedSealInternal(const BufferedSealInternal&) = delete;
  BufferedSealInternal& operator=(const BufferedSealInternal&) = delete;

  // Makes `request` the pending one (into an empty slot) or merges it into
  // the pending request, then starts a send thread unless one is running.
  // The thread sends what it took; if that fails, it puts it back, ahead of
  // what came meanwhile, and ends. Otherwise it sends what came meanwhile,
  // once, and that send's outcome is the thread's.
  [[nodiscard]] Result<void> consume(api::models::CapsuleSealRequest request);
  // Never waits: true while the thread runs; a finished thread's failure is
  // returned once.
  [[nodiscard]] Result<bool> request_in_flight();
  // Waits for the thread; unless it failed, sends what is pending.
  [[nodiscard]] Result<void> complete();

  // Whether this process made the entry (and so may send or wait for it).
  [[nodiscard]] bool owned_by_this_process() const { return made_in_this_process(mark_); }

 private:
  // Shared with the send thread, which runs detached: a forked child has no
  // thread to join, and must be able to drop the entry without touching it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<api::models::CapsuleSealRequest> request;  // pending
    bool running = false;
    std::optional<Result<void>> outcome;  // of the finished thread, until read
  };

  // One send thread's work; `run` reports to `shared` when it ends.
  struct SendTask {
    std::shared_ptr<Shared> shared;
    SealInvoker seal_invoker;
    api::apis::Configuration configuration;
    std::string domain_id;
    std::string id;
    std::string create_token;
    api::models::CapsuleSealRequest first;

    void run();
    // After a failed send: the request pending again, what came meanwhile
    // merged into it.
    [[nodiscard]] Result<void> put_back(api::models::CapsuleSealRequest failed, SessionError error);
  };

  void start_task(api::models::CapsuleSealRequest request);
  // Reads and clears the outcome of the finished thread.
  [[nodiscard]] Result<void> finish_task();

  ProcessMark mark_ = current_process_mark();
  api::apis::Configuration configuration_;
  std::string domain_id_;
  std::string id_;
  std::string create_token_;
  SealInvoker seal_invoker_;
  std::shared_ptr<Shared> shared_;
  bool task_recorded_ = false;
};

class SealCache {
 public:
  // Size 0: disabled, every seal goes the direct way.
  explicit SealCache(std::size_t size, SealInvoker seal_invoker = invoke_request);
  // Flushes every buffered entry.
  ~SealCache();
  SealCache(const SealCache&) = delete;
  SealCache& operator=(const SealCache&) = delete;

  // Sends `request` and waits (directly: when the cache is disabled or
  // `async_seal` is false), or buffers it under its capsule, keyed by
  // `domain_id`, `id` and `create_token`, the token it then carries.
  [[nodiscard]] Result<void> seal(const api::apis::Configuration& configuration, std::string domain_id, std::string id,
                                  std::string create_token, api::models::CapsuleSealRequest request, bool async_seal);

  [[nodiscard]] bool enabled() const { return cache_.capacity() > 0; }

 private:
  ProcessMark mark_ = current_process_mark();
  SealInvoker seal_invoker_;
  LruMap<CacheKey, std::unique_ptr<BufferedSealInternal>, CacheKeyHash> cache_;
};

}  // namespace solvantrix::session
