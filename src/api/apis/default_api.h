#pragma once

// The eight operations of the domain service. Each sends exactly one request
// built from the configuration and blocks until the whole response is read:
//
//   URL     base_path + the path, path parameters urlencoded (urlencode.h),
//           query pairs web-form encoded; nothing else normalised.
//   headers User-Agent when configured; "Authorization: Bearer <token>"
//           when the configuration holds a bearer token (never for
//           domain_authenticate); Content-Type "application/json" with a
//           body.
//   result  Http for a URL or header value refused before sending, a
//           transport failure or a body that cannot be read (and, with
//           CallOptions::time_limit, when the limit expires: is_timeout());
//           ResponseError for a status from 400 to 599, with the body text
//           and the body decoded as the operation's error entity when it is
//           one JSON text of at most 64 KiB; Json when any other status carries a body that
//           does not decode as the success model. domain_seal_capsule and
//           domain_add_access_log_entry ignore the body of a success.
//
// The configuration is only read; operations may run at once from several
// threads on one configuration or on copies of it.

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "api/apis/configuration.h"
#include "api/apis/error.h"
#include "api/apis/error_entity.h"
#include "api/apis/http_client.h"
#include "api/models/add_capsule_log_entry_request.h"
#include "api/models/capsule_create_response.h"
#include "api/models/capsule_open_request.h"
#include "api/models/capsule_open_response.h"
#include "api/models/capsule_seal_request.h"
#include "api/models/create_peer_domain.h"
#include "api/models/data_tagging_hook_input.h"
#include "api/models/data_tagging_hook_response.h"
#include "api/models/domain.h"
#include "api/models/domain_authenticate.h"
#include "api/models/domain_authenticate_response.h"
#include "api/models/new_domain_response.h"
#include "common/json_reader.h"

namespace solvantrix::api::apis {

// Per-operation error entities: the variants in the order decoding tries them.
// Most operations share one list.
using CommonErrorVariant = std::variant<Status400, Status401, Status404, Status429, DefaultResponse, UnknownValue>;

struct DomainGetPeerError {
  using Variant = CommonErrorVariant;
  Variant value;
};
struct DomainCreatePeerDomainError {
  using Variant = std::variant<Status400, Status401, Status404, Status409, Status429, DefaultResponse, UnknownValue>;
  Variant value;
};
struct DomainAuthenticateError {
  using Variant = CommonErrorVariant;
  Variant value;
};
struct DomainCreateCapsuleError {
  using Variant = CommonErrorVariant;
  Variant value;
};
struct DomainOpenCapsuleError {
  using Variant = CommonErrorVariant;
  Variant value;
};
struct DomainSealCapsuleError {
  using Variant = CommonErrorVariant;
  Variant value;
};
struct DomainAddAccessLogEntryError {
  using Variant =
      std::variant<Status400, Status401, Status404, Status403, Status429, DefaultResponse, UnknownValue>;
  Variant value;
};
struct DomainDataTaggingHookInvokeError {
  using Variant = CommonErrorVariant;
  Variant value;
};

template <class T, class Entity>
using ApiResult = std::expected<T, Error<Entity>>;

// POST /domains/{domain_id}/authenticate?identityProviderName=..&tokenExchange=true|false
// (each query pair only when present). Never sends the bearer token.
[[nodiscard]] ApiResult<models::DomainAuthenticateResponse, DomainAuthenticateError> domain_authenticate(
    const Configuration& configuration, std::string_view domain_id, models::DomainAuthenticate domain_authenticate,
    std::optional<std::string_view> identity_provider_name, std::optional<bool> token_exchange,
    const CallOptions& options = {});

// GET /domains/{domain_id}/peer-domain?nickname=..&alias=.. (each only when
// present); no body.
[[nodiscard]] ApiResult<models::Domain, DomainGetPeerError> domain_get_peer(const Configuration& configuration,
                                                                            std::string_view domain_id,
                                                                            std::optional<std::string_view> nickname,
                                                                            std::optional<std::string_view> alias,
                                                                            const CallOptions& options = {});

// POST /domains/{domain_id}/peer-domain
[[nodiscard]] ApiResult<models::NewDomainResponse, DomainCreatePeerDomainError> domain_create_peer_domain(
    const Configuration& configuration, std::string_view domain_id, models::CreatePeerDomain create_peer_domain,
    const CallOptions& options = {});

// POST /domains/{domain_id}/capsules?writeContext=.. (always); `body` is sent
// unchanged as compact JSON.
[[nodiscard]] ApiResult<models::CapsuleCreateResponse, DomainCreateCapsuleError> domain_create_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view write_context,
    nlohmann::json body, const CallOptions& options = {});

// POST /domains/{domain_id}/capsules/{capsule_id}/open?readContext=.. (always)
[[nodiscard]] ApiResult<models::CapsuleOpenResponse, DomainOpenCapsuleError> domain_open_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    std::string_view read_context, models::CapsuleOpenRequest capsule_open_request, const CallOptions& options = {});

// POST /domains/{domain_id}/capsules/{capsule_id}/seal
[[nodiscard]] ApiResult<void, DomainSealCapsuleError> domain_seal_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::CapsuleSealRequest capsule_seal_request, const CallOptions& options = {});

// POST /domains/{domain_id}/capsules/{capsule_id}/log
[[nodiscard]] ApiResult<void, DomainAddAccessLogEntryError> domain_add_access_log_entry(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::AddCapsuleLogEntryRequest add_capsule_log_entry_request, const CallOptions& options = {});

// POST /domains/{domain_id}/hooks/data-tagging/{hook_name}/invoke?writeContext=.. (only when present)
[[nodiscard]] ApiResult<models::DataTaggingHookResponse, DomainDataTaggingHookInvokeError>
domain_data_tagging_hook_invoke(const Configuration& configuration, std::string_view domain_id,
                                std::string_view hook_name, models::DataTaggingHookInput data_tagging_hook_input,
                                std::optional<std::string_view> write_context, const CallOptions& options = {});

}  // namespace solvantrix::api::apis
