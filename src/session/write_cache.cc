/*
 * Hands out reusable capsule-create answers with a fresh nonce each time. create_capsule first
 * drops entries inherited across fork(), then builds a CacheKey from domain, write context and the
 * canonical tag text and purges expired entries. A live entry has its nonce advanced under its own
 * mutex and is returned. An expired or wrapped entry is erased, and the service is called under
 * the service time limit. Its answer is stored with nonce zero and an expiry taken from the write
 * context's key_reuse_ttl.
 */
#include "session/write_cache.h"

#include <algorithm>

#include "api/apis/default_api.h"
#include "api/models/tag_type_field.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

// Keeps the key text unambiguous: the separators of the text cannot occur
// unescaped inside a name or value.
void append_escaped(std::string& out, std::string_view text) {
  // Example: name "a=b" with value "c" gives "a\=b=c", while name "a" with value "b=c" gives
  // "a=b\=c", so the two keys differ.
  for (const char c : text) {
    if (c == '\\' || c == ';' || c == '=') out += '\\';
    out += c;
  }
}

// Without a TTL the expiry is now itself; create_capsule only reuses entries whose expiry is later
// than now, so such an entry is never reused and is purged on the next call.
std::chrono::system_clock::time_point expiry_after(std::optional<std::int32_t> ttl_seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(ttl_seconds.value_or(0));
}

}  // namespace

// Walks from the last byte, the least significant, and carries while a byte wraps to 0. Example:
// ...00 FF becomes ...01 00 and returns false; twelve FF bytes become all zeros and return true.
bool increment_nonce(Nonce& nonce) {
  for (auto it = nonce.rbegin(); it != nonce.rend(); ++it) {
    ++*it;
    if (*it != 0) return false;
  }
  return true;
}

std::string WriteCache::tags_to_string(const std::vector<api::models::Tag>& tags) {
  std::vector<std::string> pieces;
  pieces.reserve(tags.size());
  for (const api::models::Tag& tag : tags) {
    std::string piece(api::models::debug_text(tag.type));
    piece += ':';
    append_escaped(piece, tag.name);
    piece += '=';
    append_escaped(piece, tag.value);
    pieces.push_back(std::move(piece));
  }
  // Sorting the finished pieces makes the text independent of tag order; duplicates are kept, so
  // how often a triple occurs still matters.
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ';';
    out += pieces[i];
  }
  return out;
}

void WriteCache::forget_inherited_entries() {
  // After the clear the mark is reset to this process, so later calls in the same process keep
  // their entries.
  if (made_in_this_process(mark_)) return;
  cache_.clear();
  mark_ = current_process_mark();
}

std::shared_ptr<WriteCacheValue> WriteCache::find(const CacheKey& key) {
  forget_inherited_entries();
  const std::shared_ptr<WriteCacheValue>* found = cache_.peek(key);
  return found != nullptr ? *found : nullptr;
}

void WriteCache::remove_expired(std::chrono::system_clock::time_point now) {
  // Each entry's own lock is taken to read its expiry, since create_capsule advances nonces under
  // that lock.
  cache_.erase_if([now](const CacheKey&, const std::shared_ptr<WriteCacheValue>& value) {
    std::lock_guard lock(value->mutex);
    return value->expires <= now;
  });
}

Result<std::pair<std::shared_ptr<const CreatedCapsule>, Nonce>> WriteCache::create_capsule(
    const api::apis::Configuration& config, const std::string& domain, const std::string& write_context,
    const std::vector<api::models::Tag>& capsule_tags) {
  forget_inherited_entries();
  CacheKey key{domain, write_context, tags_to_string(capsule_tags)};
  remove_expired(std::chrono::system_clock::now());
  if (std::shared_ptr<WriteCacheValue>* found = cache_.get(key)) {
    std::shared_ptr<WriteCacheValue> value = *found;
    std::unique_lock lock(value->mutex);
    // The time is read again after the purge. A wrapped counter falls through to erasure, so no
    // nonce repeats for one data key. The first reuse of an entry returns a nonce whose last byte
    // is 1, because creation handed out zero.
    if (value->expires > std::chrono::system_clock::now() && !increment_nonce(value->nonce)) {
      return std::pair{value->created, value->nonce};
    }
    // The entry lock is released before the map is changed; the local shared_ptr keeps the value
    // alive through the erase.
    lock.unlock();
    cache_.erase(key);
  }

  // An expired limit yields "domain_create_capsule timed out" without running the translation
  // below.
  Result<std::shared_ptr<const CreatedCapsule>> created = with_timeout(
      "domain_create_capsule", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_create_capsule(config, domain, write_context, nlohmann::json::object(), options);
      },
      [](auto result) -> Result<std::shared_ptr<const CreatedCapsule>> {
        if (!result) {
          return std::unexpected(
              make_error(SessionErrorKind::OPAError, "failed to create capsule: " + result.error().to_string()));
        }
        api::models::CapsuleCreateResponse& response = *result;
        return std::make_shared<const CreatedCapsule>(CreatedCapsule{
            std::move(response.id), capsule::SecretBytes::take(response.data_key),
            std::move(response.encrypted_data_key), response.key_encryption_key_id, std::move(response.create_token),
            std::move(response.write_context_configuration)});
      });
  // Nothing is cached when the service call fails.
  if (!created) return std::unexpected(std::move(created).error());

  // The new entry starts with nonce zero, which is the nonce this call returns.
  cache_.insert(std::move(key), std::make_shared<WriteCacheValue>(
                                    *created, expiry_after((*created)->write_context_configuration.key_reuse_ttl)));
  return std::pair{std::move(*created), Nonce{}};
}

}  // namespace solvantrix::session
