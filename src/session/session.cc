/*
 * Builds an authenticated Session from the environment and keeps its bearer token current. create
 * reads the API key and an optional service URL, assembles the client configuration with a "/v1"
 * base path, and runs authenticate before handing the session out, so a returned session has
 * already obtained a token once. authenticate exchanges the API key for a bearer token under the
 * service time limit and stores it in the client configuration. refresh_token keeps the stored
 * token while is_token_valid finds it decodable and inside its window, and authenticates again
 * otherwise.
 */
#include "session/session.h"

#include <cstdlib>

#include "api/apis/default_api.h"
#include "api/apis/url_for_message.h"
#include "common/text_excerpt.h"
#include "common/utf8.h"
#include "session/identity_token.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

// The service's public endpoint, used when SOLVANTRIX_API_URL is not set.
constexpr std::string_view kDefaultServiceUrl = "https://api.solvantrix.com";

// The name authentication reports when its time limit expires.
constexpr std::string_view kAuthenticateOperation = "domain_authenticate";

}  // namespace

Session::Session(std::string domain_id, api::apis::Configuration client)
    : domain_id_(std::move(domain_id)), client_(std::move(client)) {}

// Fails before any network call when the key is absent, so no session is built.
Result<std::unique_ptr<Session>> Session::create(std::string domain_id) {
  const char* api_key = std::getenv("SOLVANTRIX_API_KEY");
  if (api_key == nullptr) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "failed to load SOLVANTRIX_API_KEY: environment variable not found"));
  }
  if (utf8::validation_error(api_key)) {
    // The value is a secret: it stays out of the message.
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "failed to load SOLVANTRIX_API_KEY: environment variable was not valid unicode"));
  }
  std::string url(kDefaultServiceUrl);
  // An unset or non-UTF-8 URL quietly falls back to the default endpoint, while a bad key fails.
  if (const char* configured = std::getenv("SOLVANTRIX_API_URL"); configured != nullptr && !utf8::validation_error(configured)) {
    url = configured;
  }

  api::apis::Configuration client;
  // The base path is the URL text plus "/v1", so a URL value ending in "/" gives a path ending in
  // "//v1".
  client.base_path = url + "/" + "v1";
  client.api_key = api::apis::ApiKey{std::nullopt, api_key};
  std::unique_ptr<Session> session(new Session(std::move(domain_id), std::move(client)));
  // A session whose first authentication fails is destroyed here, so create never returns one
  // without a token.
  if (Result<void> authenticated = session->authenticate(); !authenticated) {
    return std::unexpected(std::move(authenticated).error());
  }
  return session;
}

Result<void> Session::authenticate() {
  if (!client_.api_key) return std::unexpected(make_error(SessionErrorKind::APIError, "no API key provided"));
  std::optional<std::string_view> provider;
  // Neither the constructor nor create sets identity_provider_name_, so sessions made through
  // create authenticate without a provider.
  if (identity_provider_name_) provider = *identity_provider_name_;
  // Authentication gets the same limit as every other service call, so a
  // stalled service cannot hang the session.
  Result<std::string> token = with_timeout(
      kAuthenticateOperation, service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_authenticate(client_, domain_id_, api::models::DomainAuthenticate{client_.api_key->key},
                                              provider, false, options);
      },
      [&](auto result) -> Result<std::string> {
        if (result) return std::move(result->token);
        // A failure that carries an HTTP response reports its status, an excerpt of its body and
        // the base path as url_for_message renders it. A failure without a response falls back to
        // the error's own text.
        if (const auto* response = result.error().response()) {
          return std::unexpected(make_error(SessionErrorKind::APIError,
                                            "Domain auth error, code: " + response->status.to_string() +
                                                ", content: " + text_excerpt(response->content) +
                                                ", url: " + api::apis::url_for_message(client_.base_path)));
        }
        return std::unexpected(make_error(SessionErrorKind::APIError, "Domain auth error: " + result.error().to_string()));
      });
  if (!token) return std::unexpected(std::move(token).error());
  // The token replaces the stored one only on success, so a failed attempt leaves any earlier
  // token in place.
  client_.bearer_access_token = std::move(*token);
  return {};
}

bool Session::is_token_valid() const {
  if (!client_.bearer_access_token) return false;
  // A token that cannot be decoded counts as invalid, which makes refresh_token authenticate
  // again.
  std::optional<DomainIdentityToken> token = decode_identity_token(*client_.bearer_access_token);
  return token && token_window_contains(*token, std::chrono::system_clock::now());
}

Result<void> Session::refresh_token() {
  if (is_token_valid()) return {};
  return authenticate();
}

}  // namespace solvantrix::session
