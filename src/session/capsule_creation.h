#pragma once

// The steps shared by every capsule of a write: hooks, the capsule itself,
// its encryption, and its seal request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/tag.h"
#include "capsule/capsule.h"
#include "session/hooks.h"
#include "session/seal_cache.h"
#include "session/session_error.h"
#include "session/write_cache.h"

namespace solvantrix::session {

// The one column of a bundle's first capsule, which holds the write's extra
// text in its one cell. Hooks skip it.
inline constexpr std::string_view kExtrasColumn = "solvantrix_extras_v0";

// What every capsule of one write works with besides its own data: the
// session's client configuration, seal cache and hook invoker, and whether
// the write seals asynchronously. The referenced objects outlive the write.
struct WriteRoad {
  const api::apis::Configuration& client;
  SealCache& seal_cache;
  DataHookInvoker& hooks;
  bool async_seal = false;
};

// A capsule to make: its columns, its rows of cells and its capsule-wide
// tags.
struct PlannedCapsule {
  std::vector<capsule::Column> columns;
  Rows rows;
  std::vector<api::models::Tag> capsule_tags;
};

// `context` unchanged when it contains "::" anywhere, else
// "<parent_id>::<context>".
[[nodiscard]] std::string generate_subdomain_context(const std::string& parent_id, const std::string& context);

// Runs the hooks that `created` requires, builds the capsule of `planned` in
// `domain_id` and encrypts it with the data key of `created` and `nonce`,
// and hands its seal request to the road's seal cache.
[[nodiscard]] Result<capsule::SealedCapsule> seal(const WriteRoad& road, const std::string& domain_id,
                                                  const std::optional<std::string>& write_context_name,
                                                  PlannedCapsule planned, const CreatedCapsule& created,
                                                  const Nonce& nonce);

}  // namespace solvantrix::session
