// Response bodies of the service: every model the client decodes, and the
// error entities. A body that decodes must encode to a text that decodes to
// the same value again (compared by its encoding).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/apis/default_api.h"
#include "api/apis/error_entity.h"
#include "api/models/capsule_create_response.h"
#include "api/models/capsule_open_response.h"
#include "api/models/conflict_error.h"
#include "api/models/data_tagging_hook_response.h"
#include "api/models/domain.h"
#include "api/models/domain_authenticate_response.h"
#include "api/models/error.h"
#include "api/models/invalid_request_error.h"
#include "api/models/new_domain_response.h"
#include "api/models/resource_exhausted_error.h"
#include "api/models/resource_not_found_error.h"
#include "api/models/unauthorized_error.h"
#include "common/json_codec.h"
#include "support.h"

namespace {

using namespace solvantrix;
using namespace solvantrix::api;
using fuzz::fail;

template <class Model>
void round_trip(std::string_view text) {
  // A body that does not decode is no failure: the case simply ends.
  json::Result<Model> decoded = json::from_text<Model>(text);
  if (!decoded) return;
  // The encoded text is compared with a second encoding, not with the input text, because a
  // decoded body may encode differently from how it arrived, for example with other spacing or key
  // order; only the second trip must be stable.
  const std::string encoded = json::to_text(*decoded);
  json::Result<Model> again = json::from_text<Model>(encoded);
  // Once decoded, a model's own encoding must decode; a refusal here is reported with the encoded
  // text and the decoder's error.
  if (!again) fail("the encoding of a decoded model does not decode", encoded, again.error().to_string());
  const std::string reencoded = json::to_text(*again);
  if (reencoded != encoded) fail("a model changed in a round trip", encoded, reencoded);
}

// Error entities have no encoder: decoding and their debug text must hold.
template <class Entity>
void entity(std::string_view text) {
  std::optional<Entity> decoded = apis::decode_error_entity<Entity>(text);
  if (!decoded) return;
  // The debug text is discarded; the check is only that producing it for any decoded entity runs
  // without crashing.
  static_cast<void>(apis::debug_text(*decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is needed to pick the type, so an empty input is skipped; a one-byte input
  // gives an empty text.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Cases 0 to 12 are named and 13 falls to the default, so each type gets one value of the byte's
  // remainder; for example byte 27 gives 27 % 14 = 13, the data tagging hook error entity.
  switch (data[0] % 14) {
    case 0: round_trip<models::DomainAuthenticateResponse>(text); break;
    case 1: round_trip<models::Domain>(text); break;
    case 2: round_trip<models::NewDomainResponse>(text); break;
    case 3: round_trip<models::CapsuleCreateResponse>(text); break;
    case 4: round_trip<models::CapsuleOpenResponse>(text); break;
    case 5: round_trip<models::DataTaggingHookResponse>(text); break;
    case 6: round_trip<models::InvalidRequestError>(text); break;
    case 7: round_trip<models::UnauthorizedError>(text); break;
    case 8: round_trip<models::ResourceNotFoundError>(text); break;
    case 9: round_trip<models::ConflictError>(text); break;
    case 10: round_trip<models::ResourceExhaustedError>(text); break;
    case 11: round_trip<models::Error>(text); break;
    case 12: entity<apis::DomainOpenCapsuleError>(text); break;
    default: entity<apis::DomainDataTaggingHookInvokeError>(text); break;
  }
  return 0;
}
