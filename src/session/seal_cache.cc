/*
 * Buffers seal requests per domain, capsule and create token, with at most one send task running
 * per buffer. Requests that arrive meanwhile are merged into a single pending one. consume merges
 * into the shared pending slot and starts a detached send task only when no earlier task is still
 * running. The task sends its request, then sends whatever was merged meanwhile, and reports its
 * outcome through the mutex-guarded shared state. A finished task's failure surfaces on the next
 * consume or complete, and complete, which the destructor calls, waits for the task and sends the
 * rest on the calling thread.
 */
#include "session/seal_cache.h"

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "api/apis/default_api.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

// Sums two occurrence counts and fails with CapsuleError instead of wrapping past the int32 range;
// 2147483647 + 1 fails.
Result<std::int32_t> add_count(std::int32_t a, std::int32_t b) {
  std::int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "seal request tag count overflow"));
  }
  return sum;
}

}  // namespace

// Folds `later` into `pending`: sizes add, span tags merge by tag or tag name, and capsule tags
// are appended with duplicates kept. The size sum is checked first, and pending.size is stored
// only after both tag merges succeed.
Result<void> merge_into(api::models::CapsuleSealRequest& pending, const api::models::CapsuleSealRequest& later) {
  std::int64_t total = 0;
  if (__builtin_add_overflow(pending.size, later.size, &total)) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "seal request size overflow"));
  }
  if (Result<void> merged = merge_unique_tags(pending.span_tags.unique_tags, later.span_tags.unique_tags); !merged) {
    return merged;
  }
  if (Result<void> merged = merge_elided_tags(pending.span_tags.elided_tags, later.span_tags.elided_tags); !merged) {
    return merged;
  }
  pending.capsule_tags.insert(pending.capsule_tags.end(), later.capsule_tags.begin(), later.capsule_tags.end());
  pending.size = total;
  return {};
}

// The invoker that sends one seal request under the service time limit; a client error becomes
// APIError "invoke seal error: <debug text>".
Result<void> invoke_request(api::apis::Configuration configuration, std::string domain_id, std::string id,
                            std::string /*create_token: the request carries its own*/,
                            api::models::CapsuleSealRequest seal_request) {
  return with_timeout(
      "domain_seal_capsule", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_seal_capsule(configuration, domain_id, id, std::move(seal_request), options);
      },
      [](auto result) -> Result<void> {
        if (!result) {
          return std::unexpected(
              make_error(SessionErrorKind::APIError, "invoke seal error: " + api::apis::debug_text(result.error())));
        }
        return {};
      });
}

// An entry of `b` whose tag is already in `a` adds its occurrences to that entry; any other entry
// is appended. Each lookup is a linear scan of `a`.
Result<void> merge_unique_tags(std::vector<api::models::TagSummaryUniqueTagsInner>& a,
                               const std::vector<api::models::TagSummaryUniqueTagsInner>& b) {
  for (const auto& entry : b) {
    auto found = std::find_if(a.begin(), a.end(), [&](const auto& existing) { return existing.tag == entry.tag; });
    if (found == a.end()) {
      a.push_back(entry);
      continue;
    }
    Result<std::int32_t> sum = add_count(found->occurrences, entry.occurrences);
    if (!sum) return std::unexpected(std::move(sum).error());
    found->occurrences = *sum;
  }
  return {};
}

// Like merge_unique_tags, keyed by tag_name: total occurrences add, while num_unique_tags takes
// the larger of the two values instead of their sum.
Result<void> merge_elided_tags(std::vector<api::models::TagSummaryElidedTagsInner>& a,
                               const std::vector<api::models::TagSummaryElidedTagsInner>& b) {
  for (const auto& entry : b) {
    auto found =
        std::find_if(a.begin(), a.end(), [&](const auto& existing) { return existing.tag_name == entry.tag_name; });
    if (found == a.end()) {
      a.push_back(entry);
      continue;
    }
    Result<std::int32_t> sum = add_count(found->total_occurrences, entry.total_occurrences);
    if (!sum) return std::unexpected(std::move(sum).error());
    found->num_unique_tags = std::max(found->num_unique_tags, entry.num_unique_tags);
    found->total_occurrences = *sum;
  }
  return {};
}

BufferedSealInternal::BufferedSealInternal(api::apis::Configuration configuration, std::string domain_id,
                                           std::string id, std::string create_token, SealInvoker seal_invoker)
    : configuration_(std::move(configuration)),
      domain_id_(std::move(domain_id)),
      id_(std::move(id)),
      create_token_(std::move(create_token)),
      seal_invoker_(std::move(seal_invoker)),
      shared_(std::make_shared<Shared>()) {}

BufferedSealInternal::~BufferedSealInternal() {
  // Inherited through a fork: the parent sends these requests, and its
  // thread cannot be waited for here.
  if (!owned_by_this_process()) return;
  // A destructor must not throw; the flush's failure is only printed.
  try {
    // complete waits for a running task and then sends whatever is still pending on this thread.
    if (Result<void> flushed = complete(); !flushed) {
      std::printf("error handling tail seal event: %s\n", flushed.error().display().c_str());
      std::fflush(stdout);
    }
  } catch (...) {
    std::printf("error handling tail seal event: Error: seal flush failed\n");
    std::fflush(stdout);
  }
}

Result<void> BufferedSealInternal::consume(api::models::CapsuleSealRequest request) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->request) {
      shared_->request = std::move(request);
    } else if (Result<void> merged = merge_into(*shared_->request, request); !merged) {
      return merged;
    }
  }

  // The lock is released before this call because request_in_flight takes the same non-recursive
  // mutex itself.
  Result<bool> in_flight = request_in_flight();
  if (!in_flight) return std::unexpected(std::move(in_flight).error());
  // A running task may take the merged request after its own send succeeds; otherwise the request
  // waits in the slot for the next consume or complete.
  if (*in_flight) return {};

  std::optional<api::models::CapsuleSealRequest> taken;
  {
    std::lock_guard lock(shared_->mutex);
    taken = std::exchange(shared_->request, std::nullopt);
  }
  if (!taken) return {};
  start_task(std::move(*taken));
  return {};
}

// Marks the task as running and clears the old outcome before the thread exists, so no waiter
// mistakes the previous task's result for this one's.
void BufferedSealInternal::start_task(api::models::CapsuleSealRequest request) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->running = true;
    shared_->outcome.reset();
  }
  // Read and written only by the owning thread; the task itself reports through shared_.
  task_recorded_ = true;
  auto task = std::make_shared<SendTask>(SendTask{shared_, seal_invoker_, configuration_, domain_id_, id_,
                                                  create_token_, std::move(request)});
  try {
    // The task holds shared_ through a shared_ptr, so a detached thread still has its state if it
    // outlives this object.
    std::thread([task] { task->run(); }).detach();
  } catch (const std::system_error&) {
    task->run();  // no thread to be had: the send runs on this one
  }
}

// Takes the outcome out of the shared state, so a failure is reported once and the next call sees
// none.
Result<void> BufferedSealInternal::finish_task() {
  task_recorded_ = false;
  std::optional<Result<void>> outcome;
  {
    std::lock_guard lock(shared_->mutex);
    outcome = std::exchange(shared_->outcome, std::nullopt);
  }
  if (outcome && !*outcome) return std::unexpected(std::move(*outcome).error());
  return {};
}

Result<bool> BufferedSealInternal::request_in_flight() {
  // No task has started since the last finish, so there is nothing to wait for.
  if (!task_recorded_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running) return true;
  }
  // The task has ended, and its failure is reported here before any new task can start.
  if (Result<void> finished = finish_task(); !finished) return std::unexpected(std::move(finished).error());
  return false;
}

// After the task is awaited, a pending request is sent on the calling thread, so a success leaves
// nothing buffered. A failed task's error returns first and leaves the pending request in the
// slot.
Result<void> BufferedSealInternal::complete() {
  if (task_recorded_) {
    {
      std::unique_lock lock(shared_->mutex);
      shared_->finished.wait(lock, [&] { return !shared_->running; });
    }
    if (Result<void> finished = finish_task(); !finished) return finished;
  }
  std::optional<api::models::CapsuleSealRequest> pending;
  {
    std::lock_guard lock(shared_->mutex);
    pending = std::exchange(shared_->request, std::nullopt);
  }
  if (!pending) return {};
  return seal_invoker_(configuration_, domain_id_, id_, create_token_, std::move(*pending));
}

void BufferedSealInternal::SendTask::run() {
  Result<void> outcome;
  {
    // Taken out of the task so that they (the HTTP client among them) are
    // released before the thread reports: a flush that waits for it may be
    // the last thing a process does.
    SealInvoker invoker = std::move(seal_invoker);
    api::apis::Configuration config = std::move(configuration);
    api::models::CapsuleSealRequest request = std::move(first);
    try {
      // A failed request goes back to the pending slot, merged with anything queued meanwhile, and
      // the task then reports success.
      if (Result<void> sent = invoker(config, domain_id, id, create_token, request); !sent) {
        outcome = put_back(std::move(request), std::move(sent).error());
      } else {
        std::optional<api::models::CapsuleSealRequest> rest;
        {
          std::lock_guard lock(shared->mutex);
          rest = std::exchange(shared->request, std::nullopt);
        }
        // Only one follow-up send is made; requests consumed after the exchange wait for the next
        // consume or complete. This send's failure becomes the task's outcome.
        if (rest) outcome = invoker(config, domain_id, id, create_token, std::move(*rest));
      }
    } catch (...) {
      // An exception from the invoker becomes a generic Error outcome, so `running` is still
      // cleared and waiters still wake.
      outcome = std::unexpected(make_error(SessionErrorKind::Error, "seal task failed"));
    }
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->outcome = std::move(outcome);
    // Cleared under the same lock that stores the outcome, so a waiter that sees `running` false
    // also sees the outcome.
    shared->running = false;
  }
  shared->finished.notify_all();
}

Result<void> BufferedSealInternal::SendTask::put_back(api::models::CapsuleSealRequest failed, SessionError error) {
  std::lock_guard lock(shared->mutex);
  // `failed` is the older request, so the later pending one is merged into it, and the combined
  // request replaces the slot.
  if (shared->request) {
    if (!merge_into(failed, *shared->request)) {
      // The two no longer fit into one request: the later one stays
      // pending, and the failed one is reported instead of kept.
      return std::unexpected(std::move(error));
    }
  }
  shared->request = std::move(failed);
  return {};
}

SealCache::SealCache(std::size_t size, SealInvoker seal_invoker)
    : seal_invoker_(std::move(seal_invoker)), cache_(size) {}

// Destroying each entry runs its destructor, which waits for that entry's task and sends whatever
// it still has pending.
SealCache::~SealCache() { cache_.clear(); }

Result<void> SealCache::seal(const api::apis::Configuration& configuration, std::string domain_id, std::string id,
                             std::string create_token, api::models::CapsuleSealRequest request, bool async_seal) {
  // After a fork, the inherited entries are discarded unsent, and the mark is renewed so that this
  // happens once per process.
  if (!made_in_this_process(mark_)) {
    // Entries inherited through a fork drop unsent (see the entry).
    cache_.clear();
    mark_ = current_process_mark();
  }
  // With the cache disabled or a synchronous call, the request is sent at once on the calling
  // thread and nothing is buffered.
  if (!enabled() || !async_seal) {
    return seal_invoker_(configuration, std::move(domain_id), std::move(id), std::move(create_token),
                         std::move(request));
  }
  // A buffered request counts under the token of its key.
  request.create_token = create_token;
  // The create token is part of the key, so requests under different tokens are never merged.
  CacheKey key{domain_id, id, create_token};
  if (std::unique_ptr<BufferedSealInternal>* found = cache_.get(key)) return (*found)->consume(std::move(request));
  auto entry = std::make_unique<BufferedSealInternal>(configuration, std::move(domain_id), std::move(id),
                                                      std::move(create_token), seal_invoker_);
  // A new entry is cached only if its first consume succeeds.
  if (Result<void> consumed = entry->consume(std::move(request)); !consumed) return consumed;
  // An evicted entry is flushed here, when the returned value is dropped.
  cache_.insert(std::move(key), std::move(entry));
  return {};
}

}  // namespace solvantrix::session
