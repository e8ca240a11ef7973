#pragma once

#include <string>
#include <string_view>

namespace solvantrix::api::apis::internal {

// Decodes a response body to UTF-8 text. The charset comes from a byte-order
// mark at the start of the body (which is then dropped), else from the
// "charset" parameter of `content_type`: UTF-8, the ISO-8859-1 family (read
// as windows-1252, as browsers do) or UTF-16LE/BE; any other or no charset
// reads as UTF-8. Bytes that do not decode become U+FFFD, one per maximal
// invalid sequence.
[[nodiscard]] std::string decode_response_text(std::string_view body, std::string_view content_type);

}  // namespace solvantrix::api::apis::internal
