#include "session/seal_cache.h"

#include <cstdio>
#include <system_error>
#include <limits>
#include <utility>

#include "api/apis/default_api.h"
#include "session/hash_mix.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

Result<std::int32_t> add_count(std::int32_t a, std::int32_t b) {
  std::int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "seal request tag count overflow"));
  }
  return sum;
}

}  // namespace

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

std::size_t SealKeyHash::operator()(const SealKey& key) const {
  return hash_texts({&key.domain_id, &key.id, &key.create_token});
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
  // A destructor must not throw; the flush's failure is only printed.
  try {
    if (Result<void> flushed = complete(); !flushed) {
      std::printf("error handling tail seal event: %s\n", flushed.error().display().c_str());
      std::fflush(stdout);
    }
  } catch (...) {
    std::printf("error handling tail seal event: Error: seal flush failed\n");
    std::fflush(stdout);
  }
}

Result<void> BufferedSealInternal::consume(std::vector<api::models::TagSummaryUniqueTagsInner>& unique,
                                           std::vector<api::models::TagSummaryElidedTagsInner>& elided,
                                           std::vector<api::models::Tag>& capsule_tags, std::int64_t size,
                                           const std::string& create_token) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->request) {
      api::models::CapsuleSealRequest request;
      request.capsule_tags = std::move(capsule_tags);
      request.span_tags.unique_tags = std::move(unique);
      request.span_tags.elided_tags = std::move(elided);
      request.size = size;
      request.create_token = create_token;
      shared_->request = std::move(request);
      capsule_tags.clear();
      unique.clear();
      elided.clear();
    } else {
      api::models::CapsuleSealRequest& pending = *shared_->request;
      std::int64_t total = 0;
      if (__builtin_add_overflow(pending.size, size, &total)) {
        return std::unexpected(make_error(SessionErrorKind::CapsuleError, "seal request size overflow"));
      }
      if (Result<void> merged = merge_unique_tags(pending.span_tags.unique_tags, unique); !merged) return merged;
      if (Result<void> merged = merge_elided_tags(pending.span_tags.elided_tags, elided); !merged) return merged;
      pending.capsule_tags.insert(pending.capsule_tags.end(), std::make_move_iterator(capsule_tags.begin()),
                                  std::make_move_iterator(capsule_tags.end()));
      capsule_tags.clear();
      pending.size = total;
    }
  }

  Result<bool> in_flight = request_in_flight();
  if (!in_flight) return std::unexpected(std::move(in_flight).error());
  if (*in_flight) return {};

  std::optional<api::models::CapsuleSealRequest> taken;
  {
    std::lock_guard lock(shared_->mutex);
    taken = std::exchange(shared_->request, std::nullopt);
  }
  if (!taken) return {};

  shared_->done.store(false, std::memory_order_relaxed);
  shared_->outcome.reset();
  auto task = [shared = shared_, invoker = seal_invoker_, configuration = configuration_, domain_id = domain_id_,
               id = id_, create_token = create_token_, first = std::move(*taken)]() mutable {
    Result<void> outcome;
    try {
      // The first send's outcome is not reported: only the last one is.
      static_cast<void>(invoker(configuration, domain_id, id, create_token, std::move(first)));
      std::optional<api::models::CapsuleSealRequest> rest;
      {
        std::lock_guard lock(shared->mutex);
        rest = std::exchange(shared->request, std::nullopt);
      }
      if (rest) outcome = invoker(configuration, domain_id, id, create_token, std::move(*rest));
    } catch (...) {
      outcome = std::unexpected(make_error(SessionErrorKind::Error, "seal task failed"));
    }
    shared->outcome = std::move(outcome);
    shared->done.store(true, std::memory_order_release);
  };
  // Held apart from the thread, so that it is still whole when no thread
  // can be started and it runs on this one instead.
  auto body = std::make_shared<decltype(task)>(std::move(task));
  try {
    task_.emplace([body] { (*body)(); });
  } catch (const std::system_error&) {
    (*body)();
  }
  return {};
}

Result<void> BufferedSealInternal::join_task() {
  if (task_) {
    task_->join();
    task_.reset();
  }
  if (!shared_->done.load(std::memory_order_acquire)) return {};
  shared_->done.store(false, std::memory_order_relaxed);
  std::optional<Result<void>> outcome = std::exchange(shared_->outcome, std::nullopt);
  if (outcome && !*outcome) return std::unexpected(std::move(*outcome).error());
  return {};
}

Result<bool> BufferedSealInternal::request_in_flight() {
  if (task_ && !shared_->done.load(std::memory_order_acquire)) return true;
  if (Result<void> finished = join_task(); !finished) return std::unexpected(std::move(finished).error());
  return false;
}

Result<void> BufferedSealInternal::complete() {
  if (Result<void> finished = join_task(); !finished) return finished;
  std::optional<api::models::CapsuleSealRequest> pending;
  {
    std::lock_guard lock(shared_->mutex);
    pending = std::exchange(shared_->request, std::nullopt);
  }
  if (!pending) return {};
  return seal_invoker_(configuration_, domain_id_, id_, create_token_, std::move(*pending));
}

SealCache::SealCache(std::size_t size, SealInvoker seal_invoker) : seal_invoker_(std::move(seal_invoker)) {
  if (size > 0) cache_.emplace(size);
}

SealCache::~SealCache() {
  if (cache_) cache_->clear();
}

Result<void> SealCache::seal(const api::apis::Configuration& configuration, std::string domain_id, std::string id,
                             std::string create_token, api::models::CapsuleSealRequest& request, bool async_seal) {
  if (!cache_ || !async_seal) {
    return seal_invoker_(configuration, std::move(domain_id), std::move(id), std::move(create_token), request);
  }
  SealKey key{domain_id, id, create_token};
  if (std::unique_ptr<BufferedSealInternal>* found = cache_->get(key)) {
    return (*found)->consume(request.span_tags.unique_tags, request.span_tags.elided_tags, request.capsule_tags,
                             request.size, create_token);
  }
  auto entry = std::make_unique<BufferedSealInternal>(configuration, std::move(domain_id), std::move(id),
                                                      create_token, seal_invoker_);
  if (Result<void> consumed = entry->consume(request.span_tags.unique_tags, request.span_tags.elided_tags,
                                             request.capsule_tags, request.size, create_token);
      !consumed) {
    return consumed;
  }
  // An evicted entry is flushed here, when the returned value is dropped.
  cache_->insert(std::move(key), std::move(entry));
  return {};
}

}  // namespace solvantrix::session
