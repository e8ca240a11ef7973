#pragma once

// The eight operations as uniform test cases: how to call each one, the
// request it must send and a success body it accepts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/apis/default_api.h"

namespace solvantrix::api::apis::testing {

// What a call returned, reduced to what the tests compare.
struct Outcome {
  bool ok = false;
  std::string display;  // of the error
  std::string debug;    // of the error
  bool http = false;
  bool json = false;
  bool timeout = false;
  std::optional<std::uint16_t> status;  // of a ResponseError
  std::string content;                  // of a ResponseError
  bool has_entity = false;
};

template <class T, class Entity>
Outcome outcome_of(const ApiResult<T, Entity>& result) {
  Outcome out;
  if (result) {
    out.ok = true;
    return out;
  }
  const Error<Entity>& error = result.error();
  out.display = error.to_string();
  out.debug = debug_text(error);
  out.http = error.http_error() != nullptr;
  out.json = error.json_error() != nullptr;
  out.timeout = error.is_timeout();
  if (const ResponseContent<Entity>* response = error.response()) {
    out.status = response->status.code;
    out.content = response->content;
    out.has_entity = response->entity.has_value();
  }
  return out;
}

struct Operation {
  std::string name;
  std::function<Outcome(const Configuration&, const CallOptions&)> call;
  std::string method;
  std::string path;                  // after the base path
  std::optional<std::string> query;  // raw query, absent when the URL has none
  std::string body;                  // exact bytes; empty for GET
  bool bearer = true;                // sends the configured bearer token
  bool success_model = true;         // decodes the body of a success
  nlohmann::json success_body;       // a body that decodes as the success model
};

inline models::CapsuleSealRequest seal_request() {
  return models::CapsuleSealRequest{
      {models::Tag{"pii", "email", models::TagTypeField::String, "user", "1.0.0"}}, {}, 128, "ct-1"};
}

inline models::AddCapsuleLogEntryRequest log_request() {
  models::NewAccessLogEntryReadInfo info{{}, {}, {}, {}, 2, 1};
  return models::AddCapsuleLogEntryRequest{"ot-1", models::NewAccessLogEntry{models::Operation::Read, std::nullopt, info}};
}

inline models::DataTaggingHookInput hook_input() {
  return models::DataTaggingHookInput{{models::DataTaggingHookInputRecordsInner{{{"alice@example.com", "email"}}}}};
}

inline models::CreatePeerDomain peer_request() {
  models::CreatePeerDomain request;
  request.nicknames = std::vector<std::string>{"partner"};
  request.import_alias_for_child = "child";
  request.display_name_for_child = "Child";
  request.link_all = true;
  return request;
}

inline const nlohmann::json kCreateResponse = {
    {"id", "ca-1"},           {"dataKey", "ZGs="},
    {"encryptedDataKey", "ZWRr"}, {"keyEncryptionKeyID", 1},
    {"createToken", "ct-1"},  {"writeContextConfiguration", {{"requiredHooks", nlohmann::json::array()}}}};
inline const nlohmann::json kOpenResponse = {{"decryptionKey", "ZGs="},
                                             {"readContextConfiguration", {{"policyAssembly", "AGFzbQ=="}}},
                                             {"openToken", "ot-1"},
                                             {"capsuleTags", nlohmann::json::array()}};

// One call of each operation, with arguments that use every part of its URL.
inline std::vector<Operation> all_operations() {
  const std::string empty_summary = R"({"uniqueTags":[],"elidedTags":[]})";
  return {
      {"domain_authenticate",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_authenticate(c, "dm 1/x", models::DomainAuthenticate{"api-key"}, "idp one", false, o));
       },
       "POST", "/domains/dm+1%2Fx/authenticate", "identityProviderName=idp+one&tokenExchange=false",
       R"({"token":"api-key"})", false, true, {{"token", "t"}}},
      {"domain_get_peer",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_get_peer(c, "dm-1", "partner~1", "al", o));
       },
       "GET", "/domains/dm-1/peer-domain", "nickname=partner%7E1&alias=al", "", true, true, {{"id", "dm-2"}}},
      {"domain_create_peer_domain",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_create_peer_domain(c, "dm-1", peer_request(), o));
       },
       "POST", "/domains/dm-1/peer-domain", std::nullopt,
       R"({"nicknames":["partner"],"importAliasForChild":"child","displayNameForChild":"Child","linkAll":true})", true,
       true, {{"id", "dm-2"}, {"apiKey", "k"}}},
      {"domain_create_capsule",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_create_capsule(c, "dm-1", "", nlohmann::json::object(), o));
       },
       "POST", "/domains/dm-1/capsules", "writeContext=", "{}", true, true, kCreateResponse},
      {"domain_open_capsule",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(
             domain_open_capsule(c, "dm-1", "ca-1", "dm-2::read ctx", models::CapsuleOpenRequest{"ZWRr", 7}, o));
       },
       "POST", "/domains/dm-1/capsules/ca-1/open", "readContext=dm-2%3A%3Aread+ctx",
       R"({"encryptedDek":"ZWRr","keyID":7})", true, true, kOpenResponse},
      {"domain_seal_capsule",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_seal_capsule(c, "dm-1", "ca-1", seal_request(), o));
       },
       "POST", "/domains/dm-1/capsules/ca-1/seal", std::nullopt,
       R"({"capsuleTags":[{"name":"pii","value":"email","type":"string","source":"user","hook_version":"1.0.0"}],)"
       R"("spanTags":)" + empty_summary + R"(,"size":128,"createToken":"ct-1"})",
       true, false, nullptr},
      {"domain_add_access_log_entry",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_add_access_log_entry(c, "dm-1", "ca-1", log_request(), o));
       },
       "POST", "/domains/dm-1/capsules/ca-1/log", std::nullopt,
       R"({"openToken":"ot-1","entry":{"operation":"read","readInfo":{"parameters":{},"allowedTags":)" + empty_summary +
           R"(,"redactedTags":)" + empty_summary + R"(,"tokenizedTags":)" + empty_summary +
           R"(,"returnedRecords":2,"filteredRecords":1}}})",
       true, false, nullptr},
      {"domain_data_tagging_hook_invoke",
       [](const Configuration& c, const CallOptions& o) {
         return outcome_of(domain_data_tagging_hook_invoke(c, "dm-1", "classify/v2", hook_input(), "dm-1::write", o));
       },
       "POST", "/domains/dm-1/hooks/data-tagging/classify%2Fv2/invoke", "writeContext=dm-1%3A%3Awrite",
       R"({"records":[{"elements":[{"content":"alice@example.com","path":"email"}]}]})", true, true,
       {{"version", "1.0.0"}, {"records", nlohmann::json::array()}}},
  };
}

}  // namespace solvantrix::api::apis::testing
