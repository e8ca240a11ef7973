#include "api/apis/internal/response_text.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace solvantrix::api::apis::internal {
namespace {

enum class Charset { kUtf8, kWindows1252, kUtf16Le, kUtf16Be };

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr std::string_view kUtf8Labels[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                            "utf-8",             "utf8",          "x-unicode20utf8"};
constexpr std::string_view kWindows1252Labels[] = {
    "ansi_x3.4-1968", "ascii",      "cp1252",   "cp819",           "csisolatin1", "ibm819",
    "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",       "iso_8859-1",  "iso_8859-1:1987",
    "l1",             "latin1",     "us-ascii", "windows-1252",    "x-cp1252"};
constexpr std::string_view kUtf16LeLabels[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                               "unicodefeff", "utf-16", "utf-16le"};
constexpr std::string_view kUtf16BeLabels[] = {"unicodefffe", "utf-16be"};

// windows-1252 code points of the bytes 0x80 to 0x9F.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

template <std::size_t N>
bool is_one_of(std::string_view label, const std::string_view (&labels)[N]) {
  return std::ranges::find(labels, label) != std::end(labels);
}

// The lower-cased value of the "charset" parameter, or empty.
std::string charset_label(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    const std::string_view param = trim(content_type.substr(0, semicolon));
    const std::size_t equals = param.find('=');
    if (equals == std::string_view::npos || lower(trim(param.substr(0, equals))) != "charset") continue;
    std::string_view value = trim(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower(trim(value));
  }
  return {};
}

Charset charset_of(std::string_view label) {
  if (is_one_of(label, kUtf8Labels)) return Charset::kUtf8;
  if (is_one_of(label, kWindows1252Labels)) return Charset::kWindows1252;
  if (is_one_of(label, kUtf16LeLabels)) return Charset::kUtf16Le;
  if (is_one_of(label, kUtf16BeLabels)) return Charset::kUtf16Be;
  return Charset::kUtf8;  // its own labels, and every charset not supported here
}

std::string decode_utf8(std::string_view in) { return utf8::decode_lossy(in); }

std::string decode_windows1252(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c <= 0x9F) {
      utf8::append(out, kWindows1252High[c - 0x80]);
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool little_endian) {
  std::string out;
  out.reserve(in.size());
  const auto unit_at = [&](std::size_t i) -> std::uint16_t {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    return little_endian ? static_cast<std::uint16_t>(a | (b << 8)) : static_cast<std::uint16_t>((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    const std::uint16_t unit = unit_at(i);
    i += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      utf8::append(out, unit);
    } else if (unit <= 0xDBFF && i + 1 < in.size() && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
      i += 2;
    } else {
      out += kReplacement;
    }
  }
  if (i < in.size()) out += kReplacement;  // an odd byte at the end
  return out;
}

}  // namespace

std::string decode_response_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), /*little_endian=*/false);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), /*little_endian=*/true);
  switch (charset_of(charset_label(content_type))) {
    case Charset::kUtf8:
      return decode_utf8(body);
    case Charset::kWindows1252:
      return decode_windows1252(body);
    case Charset::kUtf16Le:
      return decode_utf16(body, /*little_endian=*/true);
    case Charset::kUtf16Be:
      return decode_utf16(body, /*little_endian=*/false);
  }
  return decode_utf8(body);
}

}  // namespace solvantrix::api::apis::internal
