// Builtins called as the policy runtime calls them: resolved by name and
// given JSON argument texts. The first two bytes choose the builtin (and
// whether the argument count is kept as given); the rest are the argument
// texts, separated by NUL bytes. A result is one JSON text, and where a
// builtin has an inverse, the inverse gives the argument back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/builtins/mod.h"
#include "opawasm/context.h"
#include "support.h"

namespace {

using namespace solvantrix::opawasm;
using solvantrix::fuzz::fail;

// Builtins that reach the network are left out.
bool reaches_network(std::string_view name) { return name == "http.send" || name == "net.lookup_ip_addr"; }

struct Inverse {
  std::string_view name;
  std::string_view inverse;
};
// urlquery.decode is no inverse of urlquery.encode: it leaves plus signs alone.
constexpr Inverse kInverses[] = {
    {"hex.encode", "hex.decode"},
    {"yaml.marshal", "yaml.unmarshal"},
};

const std::vector<const builtins::RegistryEntry*>& callable() {
  static const std::vector<const builtins::RegistryEntry*> entries = [] {
    std::vector<const builtins::RegistryEntry*> out;
    for (const builtins::RegistryEntry& entry : builtins::registry()) {
      if (!reaches_network(entry.name)) out.push_back(&entry);
    }
    return out;
  }();
  return entries;
}

Result<std::string> call(std::string_view name, std::span<const std::string> args) {
  Result<std::unique_ptr<builtins::Builtin>> builtin = builtins::resolve(name);
  if (!builtin) fail("a registered builtin does not resolve", name, builtin.error().message());
  DefaultContext context;
  return (*builtin)->call(context, args);
}

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> args;
  while (true) {
    const std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    text.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::vector<const builtins::RegistryEntry*>& entries = callable();
  const builtins::RegistryEntry& entry = *entries[data[0] % entries.size()];
  const bool count_as_given = (data[1] & 1) != 0;
  std::vector<std::string> args = split_arguments(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  if (!count_as_given) args.resize(static_cast<std::size_t>(entry.arity), "null");

  Result<std::string> result = call(entry.name, args);
  if (!result) return 0;
  if (!nlohmann::json::accept(*result)) fail("a builtin's result is not JSON", entry.name, *result);

  const auto inverse = std::ranges::find(kInverses, entry.name, &Inverse::name);
  if (inverse == std::end(kInverses) || args.size() != 1) return 0;
  const nlohmann::json original = nlohmann::json::parse(args[0], nullptr, /*allow_exceptions=*/false);
  if (original.is_discarded()) return 0;
  const std::vector<std::string> back_args{*result};
  Result<std::string> back = call(inverse->inverse, back_args);
  if (!back) fail("an inverse refuses its builtin's result", std::string(entry.name) + " " + *result, back.error().message());
  const nlohmann::json restored = nlohmann::json::parse(*back, nullptr, /*allow_exceptions=*/false);
  if (restored != original) fail("an inverse did not give the argument back", args[0], *back);
  return 0;
}
