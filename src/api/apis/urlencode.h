#pragma once

#include <string>
#include <string_view>

namespace solvantrix::api::apis {

// Web-form encoding of one path parameter, query name or query value: the
// UTF-8 bytes A-Z a-z 0-9 and "*-._" stand for themselves, a space becomes
// "+", every other byte becomes "%" and two upper-case hexadecimal digits
// ("a b/c" -> "a+b%2Fc", "~" -> "%7E").
[[nodiscard]] std::string urlencode(std::string_view text);

}  // namespace solvantrix::api::apis
