#pragma once

#include <string>
#include <string_view>

namespace solvantrix::api::apis {

// A URL as a message may show it: without the user information of its
// authority ("https://user:secret@host/v1" -> "https://host/v1"), which may
// hold a password. The authority is what follows "scheme://" (or a leading
// "//", or, in a text without either, the start) up to the first "/", "?"
// or "#"; an "@" after that is part of the path and stays.
[[nodiscard]] std::string url_for_message(std::string_view url);

}  // namespace solvantrix::api::apis
