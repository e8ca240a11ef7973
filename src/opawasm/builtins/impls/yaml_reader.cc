#include "opawasm/builtins/impls/yaml_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>

#include "common/json_writer.h"
#include "opawasm/builtins/impls/built_value_budget.h"
#include "opawasm/builtins/impls/yaml_events.h"
#include "opawasm/builtins/impls/yaml_scalar.h"

namespace solvantrix::opawasm::builtins::impls::yaml::internal {
namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";
constexpr std::size_t kExpansionsPerEvent = 100;
constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// What a node's tag asks of it.
enum class TagRule {
  kPlain,    // untagged plain scalar: resolved by its text
  kString,   // untagged quoted or block scalar, or a standard tag we ignore
  kBool,     // !!bool
  kInt,      // !!int
  kFloat,    // !!float
  kNull,     // !!null
  kTagged,   // a local or foreign tag: the node is a tagged value
};

TagRule tag_rule(std::string_view tag) {
  if (tag == "?") return TagRule::kPlain;
  if (tag == "!" || tag.empty()) return TagRule::kString;
  if (tag.starts_with(kStandardTagPrefix)) {
    const std::string_view name = tag.substr(kStandardTagPrefix.size());
    if (name == "bool") return TagRule::kBool;
    if (name == "int") return TagRule::kInt;
    if (name == "float") return TagRule::kFloat;
    if (name == "null") return TagRule::kNull;
    return TagRule::kString;
  }
  return TagRule::kTagged;
}

bool is_tagged(const Event& event) {
  return event.kind != EventKind::kNull && event.kind != EventKind::kAlias && tag_rule(event.tag) == TagRule::kTagged;
}

std::string invalid_value(std::string_view text, std::string_view expected) {
  return "invalid value: string " + ::solvantrix::json::debug_quote(text) + ", expected " + std::string(expected);
}

// The value of a null or untagged-or-standard-tagged scalar event; fails
// with the message (without location) when a standard tag does not match.
std::expected<Scalar, std::string> resolve_scalar(const Event& event) {
  if (event.kind == EventKind::kNull) return Scalar::null();
  const std::string& text = event.value;
  switch (tag_rule(event.tag)) {
    case TagRule::kPlain:
      return resolve_plain(text);
    case TagRule::kBool:
      if (const std::optional<bool> b = read_bool(text)) return Scalar::of_bool(*b);
      return std::unexpected(invalid_value(text, "a boolean"));
    case TagRule::kInt:
      if (std::optional<Scalar> integer = read_integer(text)) return std::move(*integer);
      return std::unexpected(invalid_value(text, "an integer"));
    case TagRule::kFloat:
      if (const std::optional<double> f = read_float(text)) return Scalar::of_float(*f);
      return std::unexpected(invalid_value(text, "a float"));
    case TagRule::kNull:
      if (is_null_word(text)) return Scalar::null();
      return std::unexpected(invalid_value(text, "null"));
    case TagRule::kString:
    case TagRule::kTagged:
      break;
  }
  return Scalar::of_string(text);
}

// Walks the events of a document with aliases expanded in place, keeping
// the location of the current node and the nesting and expansion limits.
class Walker {
 public:
  explicit Walker(const Document& document)
      : document_(document), expansion_limit_(kExpansionsPerEvent * document.events.size()) {}

 protected:
  [[nodiscard]] const Event& event(std::size_t index) const { return document_.events[index]; }
  [[nodiscard]] std::size_t next(std::size_t index) const { return document_.next[index]; }

  // Whether the walk is inside the copy of an anchored node: what it meets
  // there is built again for each alias, beyond what the text holds.
  [[nodiscard]] bool expanding() const { return expanding_ > 0; }

  // Counts the walk of the node at `index` as part of an expansion, for as
  // long as it lives, when that event is an alias.
  class Expansion {
   public:
    Expansion(Walker& walker, std::size_t index)
        : walker_(walker), alias_(walker.event(index).kind == EventKind::kAlias) {
      if (alias_) ++walker_.expanding_;
    }
    ~Expansion() {
      if (alias_) --walker_.expanding_;
    }
    Expansion(const Expansion&) = delete;
    Expansion& operator=(const Expansion&) = delete;

   private:
    Walker& walker_;
    bool alias_;
  };

  // The node that the event at `index` stands for: itself, or for an alias
  // the anchored node, which counts as one expansion.
  [[nodiscard]] std::expected<std::size_t, std::string> follow(std::size_t index) {
    if (event(index).kind != EventKind::kAlias) return index;
    if (++expansions_ > expansion_limit_) return std::unexpected(fail(index, "repetition limit exceeded"));
    if (event(index).target == kNoEvent) return std::unexpected(fail(index, "unknown anchor"));
    return event(index).target;
  }

  [[nodiscard]] std::expected<void, std::string> enter(std::size_t index) {
    if (++depth_ > kMaxDepth) return std::unexpected(fail(index, "recursion limit exceeded"));
    return {};
  }
  void leave() { --depth_; }

  [[nodiscard]] std::string fail(std::size_t index, std::string_view message) const {
    return node_error(document_.text, event(index).offset, path_, message);
  }

  const Document& document_;
  Path path_;

 private:
  std::size_t expansion_limit_;
  std::size_t expansions_ = 0;
  int depth_ = 0;
  int expanding_ = 0;
};

// Aliases let a small document stand for a huge value, so the converter
// counts each part of the result that it makes as the copy of an anchored
// node. What the text itself spells out is not counted: it is as large as
// the text, whatever the text holds.
class JsonConverter final : public Walker {
 public:
  using Walker::Walker;

  std::expected<nlohmann::json, std::string> convert(std::size_t index) {
    const Expansion expansion(*this, index);
    const std::expected<std::size_t, std::string> node = follow(index);
    if (!node) return std::unexpected(node.error());
    const Event& e = event(*node);
    if (is_tagged(e)) return std::unexpected(fail(*node, "invalid type: enum, expected any valid JSON value"));
    switch (e.kind) {
      case EventKind::kNull:
      case EventKind::kScalar:
        return scalar(*node);
      case EventKind::kSequenceStart:
        return sequence(*node);
      case EventKind::kMappingStart:
        return mapping(*node);
      case EventKind::kAlias:
      case EventKind::kSequenceEnd:
      case EventKind::kMappingEnd:
        break;
    }
    return std::unexpected(fail(*node, "unexpected event"));
  }

 private:
  [[nodiscard]] std::expected<void, std::string> count(std::size_t size) {
    if (expanding() && !budget_.take(size)) return std::unexpected(std::string(impls::internal::kBuiltValueTooLarge));
    return {};
  }

  std::expected<nlohmann::json, std::string> scalar(std::size_t index) {
    std::expected<Scalar, std::string> value = resolve_scalar(event(index));
    if (!value) return std::unexpected(fail(index, value.error()));
    const std::size_t size = value->kind == Scalar::Kind::kString ? impls::internal::string_cost(value->text.size())
                                                                  : impls::internal::kValueCost;
    if (std::expected<void, std::string> counted = count(size); !counted) return std::unexpected(counted.error());
    switch (value->kind) {
      case Scalar::Kind::kNull:
        return nlohmann::json(nullptr);
      case Scalar::Kind::kBool:
        return nlohmann::json(value->boolean);
      case Scalar::Kind::kUnsigned:
        return nlohmann::json(value->unsigned_value);
      case Scalar::Kind::kSigned:
        return nlohmann::json(value->signed_value);
      case Scalar::Kind::kWide:
        return std::unexpected(fail(index, "invalid type: integer `" + value->text + "` as " +
                                               (value->negative ? "i128" : "u128") +
                                               ", expected any valid JSON value"));
      case Scalar::Kind::kFloat:
        if (!std::isfinite(value->float_value)) return nlohmann::json(nullptr);
        return nlohmann::json(value->float_value);
      case Scalar::Kind::kString:
        break;
    }
    return nlohmann::json(std::move(value->text));
  }

  std::expected<nlohmann::json, std::string> sequence(std::size_t start) {
    if (std::expected<void, std::string> entered = enter(start); !entered) return std::unexpected(entered.error());
    if (std::expected<void, std::string> counted = count(impls::internal::kArrayCost); !counted) {
      return std::unexpected(counted.error());
    }
    nlohmann::json array = nlohmann::json::array();
    for (std::size_t i = start + 1; event(i).kind != EventKind::kSequenceEnd; i = next(i)) {
      path_.push_index(array.size());
      std::expected<nlohmann::json, std::string> item = convert(i);
      if (!item) return item;
      path_.pop();
      array.push_back(std::move(*item));
    }
    leave();
    return array;
  }

  std::expected<nlohmann::json, std::string> mapping(std::size_t start) {
    if (std::expected<void, std::string> entered = enter(start); !entered) return std::unexpected(entered.error());
    if (std::expected<void, std::string> counted = count(impls::internal::kObjectCost); !counted) {
      return std::unexpected(counted.error());
    }
    nlohmann::json object = nlohmann::json::object();
    bool first = true;
    for (std::size_t i = start + 1; event(i).kind != EventKind::kMappingEnd; i = next(next(i))) {
      std::expected<std::string, std::string> name = key(i, first);
      if (!name) return std::unexpected(name.error());
      first = false;
      // A key that is an alias is a copy too.
      const bool copied = expanding() || event(i).kind == EventKind::kAlias;
      if (copied && !budget_.take(impls::internal::member_cost(name->size()))) {
        return std::unexpected(std::string(impls::internal::kBuiltValueTooLarge));
      }
      path_.push_key(*name);
      std::expected<nlohmann::json, std::string> value = convert(next(i));
      if (!value) return value;
      path_.pop();
      object[std::move(*name)] = std::move(*value);
    }
    leave();
    return object;
  }

  // A key is taken as written, whatever its text would resolve to.
  std::expected<std::string, std::string> key(std::size_t index, bool first) {
    const Expansion expansion(*this, index);
    const std::expected<std::size_t, std::string> node = follow(index);
    if (!node) return std::unexpected(node.error());
    const Event& e = event(*node);
    const std::string_view expected = first ? ", expected a string key" : ", expected a string";
    switch (e.kind) {
      case EventKind::kNull:
      case EventKind::kScalar:
        return e.value;
      case EventKind::kSequenceStart:
        return std::unexpected(fail(*node, "invalid type: sequence" + std::string(expected)));
      case EventKind::kMappingStart:
        return std::unexpected(fail(*node, "invalid type: map" + std::string(expected)));
      case EventKind::kAlias:
      case EventKind::kSequenceEnd:
      case EventKind::kMappingEnd:
        break;
    }
    return std::unexpected(fail(*node, "unexpected event"));
  }

  impls::internal::BuiltValueBudget budget_;
};

// Checks a document as a YAML value. Nodes used as mapping keys are also
// written in a canonical form (equal values, equal texts) to find repeated
// keys; other nodes only need checking. Through aliases one key can stand
// for a huge value, so the canonical forms written for copies of anchored
// nodes count against the same bound as the values that yaml.unmarshal
// builds.
class Validator final : public Walker {
 public:
  using Walker::Walker;

  // The canonical form of the node when `canonical` is set, else "".
  std::expected<std::string, std::string> check(std::size_t index, bool canonical) {
    const Expansion expansion(*this, index);
    const std::expected<std::size_t, std::string> node = follow(index);
    if (!node) return std::unexpected(node.error());
    const Event& e = event(*node);
    std::string prefix;
    if (is_tagged(e) && canonical) prefix = "!" + sized(e.tag);
    // The brackets of a collection, or the least a scalar adds.
    constexpr std::size_t kFrame = 2;
    if (canonical && expanding() && !budget_.take(prefix.size() + kFrame)) return too_large();
    switch (e.kind) {
      case EventKind::kNull:
      case EventKind::kScalar: {
        if (is_tagged(e)) return canonical ? counted(prefix + "s" + sized(e.value)) : "";
        std::expected<Scalar, std::string> value = resolve_scalar(e);
        if (!value) return std::unexpected(fail(*node, value.error()));
        if (value->kind == Scalar::Kind::kWide) return std::unexpected(fail(*node, "integer out of range"));
        return canonical ? counted(form(*value)) : "";
      }
      case EventKind::kSequenceStart: {
        std::expected<std::string, std::string> body = sequence(*node, canonical);
        if (!body) return body;
        return prefix + *body;
      }
      case EventKind::kMappingStart: {
        std::expected<std::string, std::string> body = mapping(*node, canonical);
        if (!body) return body;
        return prefix + *body;
      }
      case EventKind::kAlias:
      case EventKind::kSequenceEnd:
      case EventKind::kMappingEnd:
        break;
    }
    return std::unexpected(fail(*node, "unexpected event"));
  }

 private:
  static std::string sized(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

  static std::unexpected<std::string> too_large() {
    return std::unexpected(std::string(impls::internal::kBuiltValueTooLarge));
  }

  // A scalar's form, once counted.
  std::expected<std::string, std::string> counted(std::string form) {
    if (expanding() && !budget_.take(form.size())) return too_large();
    return form;
  }

  impls::internal::BuiltValueBudget budget_;

  static std::string form(const Scalar& value) {
    switch (value.kind) {
      case Scalar::Kind::kNull:
        return "n";
      case Scalar::Kind::kBool:
        return value.boolean ? "t" : "f";
      case Scalar::Kind::kUnsigned:
        return "u" + std::to_string(value.unsigned_value) + ";";
      case Scalar::Kind::kSigned:
        return "i" + std::to_string(value.signed_value) + ";";
      case Scalar::Kind::kFloat: {
        // NaN equals NaN and 0.0 equals -0.0 as keys.
        if (std::isnan(value.float_value)) return "dnan;";
        if (value.float_value == 0) return "d0;";
        return "d" + std::to_string(std::bit_cast<std::uint64_t>(value.float_value)) + ";";
      }
      case Scalar::Kind::kWide:
      case Scalar::Kind::kString:
        break;
    }
    return "s" + sized(value.text);
  }

  std::expected<std::string, std::string> sequence(std::size_t start, bool canonical) {
    if (std::expected<void, std::string> entered = enter(start); !entered) return std::unexpected(entered.error());
    std::string out = canonical ? "[" : "";
    std::size_t index = 0;
    for (std::size_t i = start + 1; event(i).kind != EventKind::kSequenceEnd; i = next(i)) {
      path_.push_index(index++);
      std::expected<std::string, std::string> item = check(i, canonical);
      if (!item) return item;
      path_.pop();
      out += *item;
    }
    leave();
    if (canonical) out += "]";
    return out;
  }

  std::expected<std::string, std::string> mapping(std::size_t start, bool canonical) {
    if (std::expected<void, std::string> entered = enter(start); !entered) return std::unexpected(entered.error());
    std::set<std::string> keys;
    std::vector<std::string> entries;
    for (std::size_t i = start + 1; event(i).kind != EventKind::kMappingEnd; i = next(next(i))) {
      std::expected<std::string, std::string> key = check(i, true);
      if (!key) return key;
      if (!keys.insert(*key).second) return std::unexpected(fail(i, "duplicate entry"));
      path_.push_key(event(i).value);
      std::expected<std::string, std::string> value = check(next(i), canonical);
      if (!value) return value;
      path_.pop();
      if (canonical) entries.push_back(*key + *value);
    }
    leave();
    if (!canonical) return "";
    // Mappings are equal whatever the order of their entries.
    std::sort(entries.begin(), entries.end());
    std::string out = "{";
    for (const std::string& entry : entries) out += entry;
    return out + "}";
  }
};

}  // namespace

std::expected<nlohmann::json, std::string> read_json(std::string_view text) {
  std::expected<Document, std::string> document = load_document(text);
  if (!document) return std::unexpected(std::move(document).error());
  JsonConverter converter(*document);
  std::expected<nlohmann::json, std::string> value = converter.convert(0);
  if (!value) return value;
  if (document->more_documents) return std::unexpected(std::string(kMoreThanOneDocument));
  return value;
}

bool is_valid_document(std::string_view text) {
  std::expected<Document, std::string> document = load_document(text);
  if (!document || document->more_documents) return false;
  Validator validator(*document);
  return validator.check(0, false).has_value();
}

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
