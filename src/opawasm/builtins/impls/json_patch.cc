/*
 * Implements RFC 6902 operations on an nlohmann::json document in place. split_pointer turns a
 * JSON Pointer into unescaped tokens, and locate resolves them. add and remove perform the
 * container edits that the add, remove, move and copy operations share, while replace and test
 * only resolve the full path. apply_operation maps each op onto these helpers, turns their success
 * into Applied, and charges copies against the caller's budget. json_equal supplies the stricter
 * number comparison that test needs.
 */
#include "opawasm/builtins/impls/json_patch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvantrix::opawasm::builtins::impls::json::internal {
namespace {

// The reference tokens of a pointer ("" is the whole value), or nothing when
// a non-empty pointer does not begin with "/".
std::optional<std::vector<std::string>> split_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  // ~1 is decoded before ~0, so "~01" becomes "~1" and not "/". Each search resumes past the
  // character just written, so "~00" becomes "~0".
  const auto unescape = [](std::string token) {
    for (std::size_t at = token.find("~1"); at != std::string::npos; at = token.find("~1", at + 1)) {
      token.replace(at, 2, "/");
    }
    for (std::size_t at = token.find("~0"); at != std::string::npos; at = token.find("~0", at + 1)) {
      token.replace(at, 2, "~");
    }
    return token;
  };
  // A pointer "/" yields one empty token, and "/a/" yields "a" and "".
  std::string_view rest = pointer.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    tokens.push_back(unescape(std::string(rest.substr(0, slash))));
    // With npos, substr takes the rest, so the last token is pushed before the loop ends.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return tokens;
}

// "0" or a decimal number without leading zeros or sign.
std::optional<std::size_t> array_index(std::string_view token) {
  // Rejects "" and "01". "-" fails the digit check, so add tests for it before calling this.
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    // An index that overflows size_t is rejected instead of wrapping, so a huge index cannot alias
    // a small one.
    if (__builtin_mul_overflow(index, std::size_t{10}, &index) ||
        __builtin_add_overflow(index, static_cast<std::size_t>(c - '0'), &index)) {
      return std::nullopt;
    }
  }
  return index;
}

// The value that the first `count` tokens lead to, or null.
nlohmann::json* locate(nlohmann::json& document, const std::vector<std::string>& tokens, std::size_t count) {
  // Objects are searched by key and arrays by index. Reaching a scalar while tokens remain ends
  // the walk with null, and a count of 0 returns the document itself.
  nlohmann::json* current = &document;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& token = tokens[i];
    if (current->is_object()) {
      const auto found = current->find(token);
      if (found == current->end()) return nullptr;
      current = &*found;
    } else if (current->is_array()) {
      const std::optional<std::size_t> index = array_index(token);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
  }
  return current;
}

// A malformed pointer returns null, the same as a missing target.
nlohmann::json* locate(nlohmann::json& document, std::string_view pointer) {
  const std::optional<std::vector<std::string>> tokens = split_pointer(pointer);
  if (!tokens) return nullptr;
  return locate(document, *tokens, tokens->size());
}

bool add(nlohmann::json& document, std::string_view path, nlohmann::json value) {
  // The empty path replaces the whole document.
  if (path.empty()) {
    document = std::move(value);
    return true;
  }
  const std::optional<std::vector<std::string>> tokens = split_pointer(path);
  if (!tokens) return false;
  // The parent must already exist; only the last token may name something new.
  nlohmann::json* parent = locate(document, *tokens, tokens->size() - 1);
  if (parent == nullptr) return false;
  const std::string& last = tokens->back();
  // An object member is created, or overwritten if it exists.
  if (parent->is_object()) {
    (*parent)[last] = std::move(value);
    return true;
  }
  if (!parent->is_array()) return false;
  // "-" appends after the last element.
  if (last == "-") {
    parent->push_back(std::move(value));
    return true;
  }
  const std::optional<std::size_t> index = array_index(last);
  // An index equal to the size is allowed and appends. For example, a size-3 array accepts 3 but
  // not 4.
  if (!index || *index > parent->size()) return false;
  parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
  return true;
}

std::optional<nlohmann::json> remove(nlohmann::json& document, std::string_view path) {
  // The whole document cannot be removed, so the empty path fails.
  if (path.empty()) return std::nullopt;
  const std::optional<std::vector<std::string>> tokens = split_pointer(path);
  if (!tokens) return std::nullopt;
  nlohmann::json* parent = locate(document, *tokens, tokens->size() - 1);
  if (parent == nullptr) return std::nullopt;
  const std::string& last = tokens->back();
  if (parent->is_object()) {
    const auto found = parent->find(last);
    if (found == parent->end()) return std::nullopt;
    // The value is moved out before erasing, so that move can reinsert it without a copy.
    nlohmann::json removed = std::move(*found);
    parent->erase(found);
    return removed;
  }
  if (!parent->is_array()) return std::nullopt;
  const std::optional<std::size_t> index = array_index(last);
  if (!index || *index >= parent->size()) return std::nullopt;
  nlohmann::json removed = std::move((*parent)[*index]);
  parent->erase(*index);
  return removed;
}

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // When kinds differ, the signed value must be non-negative and match. For example, signed 5
  // equals unsigned 5, but signed -1 equals no unsigned value.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const nlohmann::json& u = a.is_number_unsigned() ? a : b;
  const nlohmann::json& s = a.is_number_unsigned() ? b : a;
  const std::int64_t signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    // An integer and a float are never equal, so 1 differs from 1.0.
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    return integers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Because the sizes match, finding every key of a in b with equal values proves both objects
      // hold the same members.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      // Strings, booleans and null compare with nlohmann's ==.
      return a == b;
  }
}

Applied apply_operation(nlohmann::json& document, const PatchOperation& operation,
                        impls::internal::BuiltValueBudget& budget) {
  const auto done = [](bool applied) { return applied ? Applied::kDone : Applied::kFailed; };
  // Only a copy builds more than the arguments hold: each copy of a part of
  // the document can double it. An added or replacing value is in the patch
  // already. Measuring stops just past what remains, so a large value costs
  // no more than the budget to refuse.
  const auto fits = [&budget](const nlohmann::json& value) {
    return budget.take(impls::internal::estimated_size(value, budget.remaining()));
  };
  switch (operation.op) {
    case PatchOperation::Op::Add:
      return done(add(document, operation.path, operation.value));
    case PatchOperation::Op::Remove:
      return done(remove(document, operation.path).has_value());
    case PatchOperation::Op::Replace: {
      // Unlike add, replace needs the target to already exist. The value is copied because the
      // operation is const.
      nlohmann::json* target = locate(document, operation.path);
      if (target == nullptr) return Applied::kFailed;
      *target = operation.value;
      return Applied::kDone;
    }
    case PatchOperation::Op::Move: {
      // A value cannot move into itself; the pointers are compared as written.
      if (operation.path.starts_with(operation.from + "/")) return Applied::kFailed;
      // If add fails after this removal, the value stays removed, but patch then returns {}
      // anyway.
      std::optional<nlohmann::json> moved = remove(document, operation.from);
      if (!moved) return Applied::kFailed;
      return done(add(document, operation.path, std::move(*moved)));
    }
    case PatchOperation::Op::Copy: {
      const nlohmann::json* source = locate(document, operation.from);
      if (source == nullptr) return Applied::kFailed;
      // The budget is checked before anything is copied, so a refused copy leaves the document
      // unchanged.
      if (!fits(*source)) return Applied::kTooLarge;
      // The copy of *source is made before add runs, so copying into a path under the source
      // itself still works.
      return done(add(document, operation.path, *source));
    }
    case PatchOperation::Op::Test: {
      const nlohmann::json* target = locate(document, operation.path);
      return done(target != nullptr && json_equal(*target, operation.value));
    }
  }
  // Unreachable for valid Op values.
  return Applied::kFailed;
}

}  // namespace solvantrix::opawasm::builtins::impls::json::internal
