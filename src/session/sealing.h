#pragma once

// The steps shared by every capsule of a write: hooks, the capsule itself,
// its encryption, and its seal request.

#include <optional>
#include <string>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/tag.h"
#include "capsule/capsule.h"
#include "session/hooks.h"
#include "session/seal_cache.h"
#include "session/session_error.h"
#include "session/write_cache.h"

namespace solvantrix::session {

// `context` unchanged when it contains "::" anywhere, else
// "<parent_id>::<context>".
[[nodiscard]] std::string generate_subdomain_context(const std::string& parent_id, const std::string& context);

// Runs the hooks the create answer requires, builds and encrypts the
// capsule with the answer's data key and `nonce`, and hands its seal request
// to `buffer`.
[[nodiscard]] Result<capsule::SealedCapsule> seal(const std::string& domain_id,
                                                  const std::optional<std::string>& write_context_name,
                                                  const api::apis::Configuration& config,
                                                  std::vector<capsule::Column> columns, Rows data_elements,
                                                  std::vector<api::models::Tag> capsule_tags,
                                                  const CreatedCapsule& new_capsule, const Nonce& nonce,
                                                  SealCache& buffer, bool async_seal, DataHookInvoker& hook_invoker);

}  // namespace solvantrix::session
