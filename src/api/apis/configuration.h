#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/apis/http_client.h"

namespace solvantrix::api::apis {

// An API key entry; `key` is a secret and has no text form.
struct ApiKey {
  std::optional<std::string> prefix;  // read by nothing
  std::string key;
};

// Where the service is and which credentials a request carries. Copies are
// deep, except `client`: a copy is a second handle on the same HTTP client.
// No text form exists, so the credentials cannot reach a message.
struct Configuration {
  // Begins every request URL exactly as stored (e.g. "https://host/v1").
  std::string base_path;
  // When present, the User-Agent header of every request.
  std::optional<std::string> user_agent;
  HttpClient client;
  // A user name and an optional password; read by no operation.
  std::optional<std::pair<std::string, std::optional<std::string>>> basic_auth;
  std::optional<std::string> oauth_access_token;  // read by no operation
  // When present, sent as "Bearer <token>" by every operation except
  // domain_authenticate.
  std::optional<std::string> bearer_access_token;
  std::optional<ApiKey> api_key;  // read by no operation
};

}  // namespace solvantrix::api::apis
