/*
 * Implements the eight domain-service operations on one shared pipeline. Each operation asks
 * start_request for a builder holding the URL and common headers, adds its own query pairs and
 * JSON body, then hands the builder to call. call runs exchange, which builds and sends the
 * request and turns a status from 400 to 599 into an error carrying the body and, when small
 * enough, the decoded error entity. call then decodes a success body into the operation's model,
 * or skips it for void operations. The configuration is only read throughout.
 */
#include "api/apis/default_api.h"

#include <string>
#include <utility>

#include "api/apis/internal/request_builder.h"
#include "api/apis/urlencode.h"
#include "common/json_codec.h"

namespace solvantrix::api::apis {
namespace {

using internal::RequestBuilder;

// 64 << 10 is 65536 bytes; an error body longer than this keeps its text in the ResponseError but
// is never decoded, so its entity stays empty.
constexpr std::size_t kMaxDecodedErrorBodyBytes = std::size_t{64} << 10;

// Chooses whether start_request may add the Authorization header; only domain_authenticate passes
// kOmit.
enum class Bearer { kSend, kOmit };

RequestBuilder start_request(const Configuration& configuration, HttpMethod method, std::string_view path,
                             Bearer bearer) {
  RequestBuilder builder(method, configuration.base_path + std::string(path));
  if (configuration.user_agent) builder.header("User-Agent", *configuration.user_agent);
  // With kSend but no token in the configuration, no Authorization header is added at all.
  if (bearer == Bearer::kSend && configuration.bearer_access_token) {
    builder.header("Authorization", "Bearer " + *configuration.bearer_access_token);
  }
  return builder;
}

// Builds and sends the request; a status from 400 to 599 becomes a
// ResponseError with the body decoded as the entity when it can be.
template <class Entity>
ApiResult<HttpResponse, Entity> exchange(const Configuration& configuration, RequestBuilder builder,
                                         const CallOptions& options) {
  // build can refuse the request before anything is sent; that HttpError, like a transport failure
  // from send, comes back as the Http kind of Error.
  std::expected<HttpRequest, HttpError> request = std::move(builder).build();
  if (!request) return std::unexpected(Error<Entity>{std::move(request).error()});
  // send blocks until the whole response is read; options such as a time limit go straight to the
  // client.
  std::expected<HttpResponse, HttpError> response = configuration.client.send(*request, options);
  if (!response) return std::unexpected(Error<Entity>{std::move(response).error()});
  if (response->status.is_error()) {
    // The entity only ever shows in messages, which quote a few kilobytes; a
    // long body is not worth a document tree many times its size.
    std::optional<Entity> entity;
    // The check is on byte length, so a body of exactly 65536 bytes is still decoded; when
    // decoding fails the entity is left empty and the error still carries the status and text.
    if (response->text.size() <= kMaxDecodedErrorBodyBytes) entity = decode_error_entity<Entity>(response->text);
    return std::unexpected(
        Error<Entity>{ResponseContent<Entity>{response->status, std::move(response->text), std::move(entity)}});
  }
  // Any status outside 400 to 599 counts as success here, and the full response goes on to call.
  return std::move(*response);
}

template <class Model, class Entity>
ApiResult<Model, Entity> call(const Configuration& configuration, RequestBuilder builder, const CallOptions& options) {
  ApiResult<HttpResponse, Entity> response = exchange<Entity>(configuration, std::move(builder), options);
  if (!response) return std::unexpected(std::move(response).error());
  // Void operations never look at the success body, so domain_seal_capsule and
  // domain_add_access_log_entry succeed on any non-error status whatever the body holds.
  if constexpr (std::is_void_v<Model>) {
    return {};
  } else {
    // The whole body text must decode as Model; a failure becomes the Json kind of Error even
    // though the status was a success.
    json::Result<Model> model = json::from_text<Model>(response->text);
    if (!model) return std::unexpected(Error<Entity>{std::move(model).error()});
    return std::move(*model);
  }
}

}  // namespace

// Uses Bearer::kOmit, so a bearer token in the configuration is never sent here, unlike every
// other operation.
ApiResult<models::DomainAuthenticateResponse, DomainAuthenticateError> domain_authenticate(
    const Configuration& configuration, std::string_view domain_id, models::DomainAuthenticate domain_authenticate,
    std::optional<std::string_view> identity_provider_name, std::optional<bool> token_exchange,
    const CallOptions& options) {
  RequestBuilder builder = start_request(configuration, HttpMethod::Post,
                                         "/domains/" + urlencode(domain_id) + "/authenticate", Bearer::kOmit);
  if (identity_provider_name) builder.query("identityProviderName", *identity_provider_name);
  // The bool is written as the literal text "true" or "false"; an absent value adds no pair at
  // all.
  if (token_exchange) builder.query("tokenExchange", *token_exchange ? "true" : "false");
  builder.json_body(json::to_text(domain_authenticate));
  return call<models::DomainAuthenticateResponse, DomainAuthenticateError>(configuration, std::move(builder), options);
}

ApiResult<models::Domain, DomainGetPeerError> domain_get_peer(const Configuration& configuration,
                                                              std::string_view domain_id,
                                                              std::optional<std::string_view> nickname,
                                                              std::optional<std::string_view> alias,
                                                              const CallOptions& options) {
  // A GET with no body, so no body or JSON content type is added.
  RequestBuilder builder = start_request(configuration, HttpMethod::Get,
                                         "/domains/" + urlencode(domain_id) + "/peer-domain", Bearer::kSend);
  if (nickname) builder.query("nickname", *nickname);
  if (alias) builder.query("alias", *alias);
  return call<models::Domain, DomainGetPeerError>(configuration, std::move(builder), options);
}

ApiResult<models::NewDomainResponse, DomainCreatePeerDomainError> domain_create_peer_domain(
    const Configuration& configuration, std::string_view domain_id, models::CreatePeerDomain create_peer_domain,
    const CallOptions& options) {
  RequestBuilder builder = start_request(configuration, HttpMethod::Post,
                                         "/domains/" + urlencode(domain_id) + "/peer-domain", Bearer::kSend);
  builder.json_body(json::to_text(create_peer_domain));
  return call<models::NewDomainResponse, DomainCreatePeerDomainError>(configuration, std::move(builder), options);
}

ApiResult<models::CapsuleCreateResponse, DomainCreateCapsuleError> domain_create_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view write_context,
    nlohmann::json body, const CallOptions& options) {
  RequestBuilder builder = start_request(configuration, HttpMethod::Post,
                                         "/domains/" + urlencode(domain_id) + "/capsules", Bearer::kSend);
  // writeContext is required and is added even when the string is empty.
  builder.query("writeContext", write_context);
  // The caller's JSON value is serialised compactly as given, not through a model type.
  builder.json_body(json::to_compact(body));
  return call<models::CapsuleCreateResponse, DomainCreateCapsuleError>(configuration, std::move(builder), options);
}

ApiResult<models::CapsuleOpenResponse, DomainOpenCapsuleError> domain_open_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    std::string_view read_context, models::CapsuleOpenRequest capsule_open_request, const CallOptions& options) {
  // Each path parameter is urlencoded separately before the pieces are joined.
  RequestBuilder builder = start_request(
      configuration, HttpMethod::Post,
      "/domains/" + urlencode(domain_id) + "/capsules/" + urlencode(capsule_id) + "/open", Bearer::kSend);
  builder.query("readContext", read_context);
  builder.json_body(json::to_text(capsule_open_request));
  return call<models::CapsuleOpenResponse, DomainOpenCapsuleError>(configuration, std::move(builder), options);
}

ApiResult<void, DomainSealCapsuleError> domain_seal_capsule(const Configuration& configuration,
                                                            std::string_view domain_id, std::string_view capsule_id,
                                                            models::CapsuleSealRequest capsule_seal_request,
                                                            const CallOptions& options) {
  RequestBuilder builder = start_request(
      configuration, HttpMethod::Post,
      "/domains/" + urlencode(domain_id) + "/capsules/" + urlencode(capsule_id) + "/seal", Bearer::kSend);
  builder.json_body(json::to_text(capsule_seal_request));
  return call<void, DomainSealCapsuleError>(configuration, std::move(builder), options);
}

ApiResult<void, DomainAddAccessLogEntryError> domain_add_access_log_entry(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::AddCapsuleLogEntryRequest add_capsule_log_entry_request, const CallOptions& options) {
  RequestBuilder builder = start_request(
      configuration, HttpMethod::Post,
      "/domains/" + urlencode(domain_id) + "/capsules/" + urlencode(capsule_id) + "/log", Bearer::kSend);
  builder.json_body(json::to_text(add_capsule_log_entry_request));
  return call<void, DomainAddAccessLogEntryError>(configuration, std::move(builder), options);
}

ApiResult<models::DataTaggingHookResponse, DomainDataTaggingHookInvokeError> domain_data_tagging_hook_invoke(
    const Configuration& configuration, std::string_view domain_id, std::string_view hook_name,
    models::DataTaggingHookInput data_tagging_hook_input, std::optional<std::string_view> write_context,
    const CallOptions& options) {
  RequestBuilder builder = start_request(
      configuration, HttpMethod::Post,
      "/domains/" + urlencode(domain_id) + "/hooks/data-tagging/" + urlencode(hook_name) + "/invoke", Bearer::kSend);
  // Unlike domain_create_capsule, writeContext here is optional and omitted when absent.
  if (write_context) builder.query("writeContext", *write_context);
  builder.json_body(json::to_text(data_tagging_hook_input));
  return call<models::DataTaggingHookResponse, DomainDataTaggingHookInvokeError>(configuration, std::move(builder),
                                                                                 options);
}

}  // namespace solvantrix::api::apis
