#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// The body of a peer-domain creation; absent members are left out of the JSON.
struct CreatePeerDomain {
  std::optional<std::vector<std::string>> nicknames;
  std::optional<std::string> import_alias_for_parent;
  std::string import_alias_for_child;
  std::optional<std::string> display_name_for_parent;
  std::string display_name_for_child;
  std::optional<bool> link_all;
  std::optional<bool> link_identity_providers;
  std::optional<bool> link_facts;
  std::optional<bool> link_read_contexts;
  std::optional<bool> link_write_contexts;
  std::optional<bool> link_capabilities;
  std::optional<bool> link_domain_policy;
  std::optional<bool> link_capsule_access_log;
  std::optional<bool> link_control_log;
  std::optional<bool> link_capsule_manifest;

  static constexpr std::string_view kJsonName = "CreatePeerDomain";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&CreatePeerDomain::nicknames>("nicknames"),
                      json::json_field<&CreatePeerDomain::import_alias_for_parent>("importAliasForParent"),
                      json::json_field<&CreatePeerDomain::import_alias_for_child>("importAliasForChild"),
                      json::json_field<&CreatePeerDomain::display_name_for_parent>("displayNameForParent"),
                      json::json_field<&CreatePeerDomain::display_name_for_child>("displayNameForChild"),
                      json::json_field<&CreatePeerDomain::link_all>("linkAll"),
                      json::json_field<&CreatePeerDomain::link_identity_providers>("linkIdentityProviders"),
                      json::json_field<&CreatePeerDomain::link_facts>("linkFacts"),
                      json::json_field<&CreatePeerDomain::link_read_contexts>("linkReadContexts"),
                      json::json_field<&CreatePeerDomain::link_write_contexts>("linkWriteContexts"),
                      json::json_field<&CreatePeerDomain::link_capabilities>("linkCapabilities"),
                      json::json_field<&CreatePeerDomain::link_domain_policy>("linkDomainPolicy"),
                      json::json_field<&CreatePeerDomain::link_capsule_access_log>("linkCapsuleAccessLog"),
                      json::json_field<&CreatePeerDomain::link_control_log>("linkControlLog"),
                      json::json_field<&CreatePeerDomain::link_capsule_manifest>("linkCapsuleManifest")};
  }
};

}  // namespace solvantrix::api::models
