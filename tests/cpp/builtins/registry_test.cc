/*
 * Tests for the builtin registry and the adapter that decodes each builtin's JSON arguments.
 * kRegistered is an independent copy of every name and arity, in order, and the registry's list,
 * published arities and frame fields are checked against it. The tests resolve names, both real
 * ones and near misses, and then drive the adapter: the argument count is checked first, then each
 * argument is decoded in turn, and a failure names the first position that does not decode. Only
 * after that is the function entered. The always-failing builtins and the nesting limit are
 * exercised through call_builtin. The last two tests install RecordingSubscriber as the global
 * tracing subscriber around each call, to capture the span and ERROR event that a call produces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "builtin_test_support.h"
#include "common/tracing.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;
using namespace std::string_literals;

// The registered names and their arities, written out independently of the
// registry's own table.
struct Registered {
  // The exact name that builtins::resolve must accept.
  std::string_view name;
  // The number of JSON arguments a call must pass, no more and no fewer.
  std::size_t arity;
};

// Order matters: ListsExactlyTheRegisteredNames compares the whole sequence, so the entries must
// appear in the order the registry lists them.
constexpr std::array<Registered, 75> kRegistered{{
    {"base64url.encode_no_pad", 1}, {"crypto.hmac.md5", 2}, {"crypto.hmac.sha1", 2}, {"crypto.hmac.sha256", 2},
    {"crypto.hmac.sha512", 2}, {"crypto.md5", 1}, {"crypto.sha1", 1}, {"crypto.sha256", 1},
    {"crypto.x509.parse_and_verify_certificates", 1}, {"crypto.x509.parse_certificate_request", 1},
    {"crypto.x509.parse_certificates", 1}, {"crypto.x509.parse_rsa_private_key", 1}, {"glob.quote_meta", 1},
    {"graph.reachable_paths", 1}, {"graphql.is_valid", 2}, {"graphql.parse", 2}, {"graphql.parse_and_verify", 2},
    {"graphql.parse_query", 1}, {"graphql.parse_schema", 1}, {"hex.decode", 1}, {"hex.encode", 1},
    {"http.send", 1}, {"indexof_n", 2}, {"io.jwt.decode", 1}, {"io.jwt.decode_verify", 2},
    {"io.jwt.encode_sign", 3}, {"io.jwt.encode_sign_raw", 3}, {"io.jwt.verify_es256", 2},
    {"io.jwt.verify_es384", 2}, {"io.jwt.verify_es512", 2}, {"io.jwt.verify_hs256", 2},
    {"io.jwt.verify_hs384", 2}, {"io.jwt.verify_hs512", 2}, {"io.jwt.verify_ps256", 2},
    {"io.jwt.verify_ps384", 2}, {"io.jwt.verify_ps512", 2}, {"io.jwt.verify_rs256", 2},
    {"io.jwt.verify_rs384", 2}, {"io.jwt.verify_rs512", 2}, {"json.patch", 2},
    {"net.cidr_contains_matches", 2}, {"net.cidr_expand", 1}, {"net.cidr_merge", 1}, {"net.lookup_ip_addr", 1},
    {"object.union_n", 1}, {"opa.runtime", 0}, {"rand.intn", 2}, {"regex.find_n", 3}, {"regex.globs_match", 2},
    {"regex.split", 2}, {"regex.template_match", 4}, {"rego.parse_module", 2}, {"semver.compare", 2},
    {"semver.is_valid", 1}, {"sprintf", 2}, {"time.add_date", 4}, {"time.clock", 1}, {"time.date", 1},
    {"time.diff", 2}, {"time.now_ns", 0}, {"time.parse_duration_ns", 1}, {"time.parse_ns", 2},
    {"time.parse_rfc3339_ns", 1}, {"time.weekday", 1}, {"trace", 1}, {"units.parse", 1},
    {"units.parse_bytes", 1}, {"urlquery.decode", 1}, {"urlquery.decode_object", 1}, {"urlquery.encode", 1},
    {"urlquery.encode_object", 1}, {"uuid.rfc4122", 1}, {"yaml.is_valid", 1}, {"yaml.marshal", 1},
    {"yaml.unmarshal", 1},
}};

// The JSON kinds that the parameters of the always-failing builtins accept.
enum class Kind { kText, kObject, kAny, kList, kInt64 };

// A JSON text that the kind accepts, and one that it refuses (for "any
// JSON value" only a malformed text is refused).
std::string accepted(Kind kind) {
  // Each text is one well-formed JSON value of the kind. kInt64 uses a negative number, to show
  // that signed values are accepted.
  switch (kind) {
    case Kind::kText: return R"("x")";
    case Kind::kObject: return R"({"a": [1]})";
    case Kind::kAny: return "null";
    case Kind::kList: return R"([1, "a", null])";
    case Kind::kInt64: return "-3";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "";
}
// Every refusal except kAny is valid JSON of the wrong kind, so the failure comes from the kind
// check and not from parsing. kInt64 refuses "3" because a string that holds digits is not a
// number.
std::string refused(Kind kind) {
  switch (kind) {
    case Kind::kText: return "1";
    case Kind::kObject: return "[]";
    // Any JSON value is accepted, so only a truncated text can be refused.
    case Kind::kAny: return "[1,";
    case Kind::kList: return "{}";
    case Kind::kInt64: return R"("3")";
  }
  return "";
}

// One builtin that always fails, with the kind of each of its parameters in call order. The size
// of params equals the builtin's arity.
struct NotImplemented {
  std::string_view name;
  std::vector<Kind> params;
};

// The explicit list has 31 entries, and the loop adds 12 verify_* names, for 43 in total. That is
// the count asserted in FailAfterDecodingTheirArguments.
std::vector<NotImplemented> not_implemented_builtins() {
  const Kind S = Kind::kText;
  const Kind A = Kind::kAny;
  std::vector<NotImplemented> out = {
      {"crypto.x509.parse_and_verify_certificates", {S}},
      {"crypto.x509.parse_certificate_request", {S}},
      {"crypto.x509.parse_certificates", {S}},
      {"crypto.x509.parse_rsa_private_key", {S}},
      {"glob.quote_meta", {S}},
      {"graph.reachable_paths", {A}},
      {"graphql.is_valid", {S, S}},
      {"graphql.parse", {S, S}},
      {"graphql.parse_and_verify", {S, S}},
      {"graphql.parse_query", {S}},
      {"graphql.parse_schema", {S}},
      {"http.send", {A}},
      {"indexof_n", {S, S}},
      {"io.jwt.decode", {S}},
      {"io.jwt.decode_verify", {S, Kind::kObject}},
      {"io.jwt.encode_sign", {A, A, A}},
      {"io.jwt.encode_sign_raw", {S, S, S}},
      {"net.cidr_contains_matches", {A, A}},
      {"net.cidr_expand", {S}},
      {"net.cidr_merge", {A}},
      {"net.lookup_ip_addr", {S}},
      {"object.union_n", {Kind::kList}},
      {"regex.find_n", {S, S, Kind::kInt64}},
      {"regex.globs_match", {S, S}},
      {"regex.split", {S, S}},
      {"regex.template_match", {S, S, S, S}},
      {"rego.parse_module", {S, S}},
      {"time.diff", {A, A}},
      {"time.parse_ns", {S, S}},
      {"trace", {S}},
      {"uuid.rfc4122", {S}},
  };
  // The twelve io.jwt.verify_* builtins all take two text parameters, so they are added in a loop
  // rather than one line each.
  for (const std::string_view name :
       {"io.jwt.verify_es256", "io.jwt.verify_es384", "io.jwt.verify_es512", "io.jwt.verify_hs256",
        "io.jwt.verify_hs384", "io.jwt.verify_hs512", "io.jwt.verify_ps256", "io.jwt.verify_ps384",
        "io.jwt.verify_ps512", "io.jwt.verify_rs256", "io.jwt.verify_rs384", "io.jwt.verify_rs512"}) {
    out.push_back({name, {S, S}});
  }
  return out;
}

// Used to build the expected "failed to convert <ordinal> argument" message. Four entries cover
// the largest arity in kRegistered, which is 4.
constexpr std::array<std::string_view, 4> kOrdinals = {"first", "second", "third", "fourth"};

// Builds one accepted argument text per parameter, so that a call gets past decoding and reaches
// the function.
std::vector<std::string> args_of(const std::vector<Kind>& kinds) {
  std::vector<std::string> out;
  for (const Kind k : kinds) out.push_back(accepted(k));
  return out;
}

// The vectors are compared element by element, so a missing name, an extra name, a duplicate or a
// change of order all fail this test.
TEST(BuiltinRegistry, ListsExactlyTheRegisteredNames) {
  std::vector<std::string_view> listed;
  for (const builtins::RegistryEntry& entry : builtins::registry()) listed.push_back(entry.name);
  std::vector<std::string_view> expected;
  for (const Registered& r : kRegistered) expected.push_back(r.name);
  EXPECT_EQ(listed, expected);
}

// The arity that the registry publishes is what the policy runtime checks
// calls against, so it must match the table, and so must the frame's count
// of named parameters.
TEST(BuiltinRegistry, PublishesEachNamesArity) {
  // A span over the registry's own table. Its size must match kRegistered before the entries can
  // be indexed side by side.
  const std::span<const builtins::RegistryEntry> entries = builtins::registry();
  ASSERT_EQ(entries.size(), kRegistered.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].name, kRegistered[i].name);
    // The registry stores arity as an int, while the table uses std::size_t, so one side is cast
    // before comparing.
    EXPECT_EQ(entries[i].arity, static_cast<int>(kRegistered[i].arity)) << entries[i].name;
    const auto& fields = entries[i].frame.fields;
    // Only non-empty field names count as named parameters. An entry with arity 0, such as
    // opa.runtime, must have no non-empty fields.
    const auto named = static_cast<std::size_t>(
        std::ranges::count_if(fields, [](std::string_view field) { return !field.empty(); }));
    EXPECT_EQ(named, kRegistered[i].arity) << entries[i].name;
  }
}

TEST(BuiltinRegistry, EveryNameResolvesWithItsArity) {
  for (const Registered& r : kRegistered) {
    Result<std::unique_ptr<builtins::Builtin>> builtin = builtins::resolve(r.name);
    ASSERT_TRUE(builtin) << r.name;
    DefaultContext context;
    // With the right count the adapter goes on to decode (and may refuse a
    // null argument); with one more or one fewer it stops at the count.
    const std::vector<std::string> right(r.arity, "null");
    Result<std::string> called = (*builtin)->call(context, right);
    EXPECT_TRUE(called || called.error().message() != "invalid arguments") << r.name;
    const std::vector<std::string> more(r.arity + 1, "null");
    EXPECT_EQ(outcome((*builtin)->call(context, more)), "error: invalid arguments") << r.name;
    // Skipped for arity 0, where r.arity - 1 would wrap around to the largest std::size_t.
    if (r.arity > 0) {
      const std::vector<std::string> fewer(r.arity - 1, "null");
      EXPECT_EQ(outcome((*builtin)->call(context, fewer)), "error: invalid arguments") << r.name;
    }
  }
}

TEST(BuiltinRegistry, NearMissNamesAreUnknown) {
  std::set<std::string> registered;
  for (const Registered& r : kRegistered) registered.emplace(r.name);
  // The base list covers empty and blank names, bare prefixes, a dotted path that is not
  // registered, a name missing its prefix, and names with a trailing NUL or newline.
  std::vector<std::string> misses = {"", " ", "time", "time.", "crypto", "crypto.digest.md5", "encode_no_pad",
                                     "time.now_ns\0"s, "time.now_ns\n"};
  for (const Registered& r : kRegistered) {
    const std::string name(r.name);
    for (std::size_t i = 0; i < name.size(); ++i) {
      // One variant per letter, with just that letter upper-cased. This checks that lookup is
      // case-sensitive at every position.
      if (!std::isalpha(static_cast<unsigned char>(name[i]))) continue;
      std::string other_case = name;
      other_case[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      misses.push_back(other_case);
    }
    misses.push_back(" " + name);
    misses.push_back(name + " ");
    // The name with its last character dropped, and below it the name with its last character
    // bumped by one. For example, "trace" gives "trac" and "tracf".
    misses.push_back(name.substr(0, name.size() - 1));
    misses.push_back(name.substr(0, name.size() - 1) + static_cast<char>(name.back() + 1));
    misses.push_back(name + "x");
  }
  for (const std::string& miss : misses) {
    // A variant that happens to be another registered name is skipped, because it would rightly
    // resolve.
    if (registered.contains(miss)) continue;
    Result<std::unique_ptr<builtins::Builtin>> builtin = builtins::resolve(miss);
    ASSERT_FALSE(builtin) << '"' << miss << '"';
    // The name is not part of the message, and there is no cause.
    EXPECT_EQ(builtin.error().chain(), std::vector<std::string>{"unknown builtin"}) << '"' << miss << '"';
  }
}

// Two resolves of the same name must give distinct objects. Resetting one must leave the other
// working, so neither depends on state the other owns.
TEST(BuiltinRegistry, EachResolveGivesANewObjectThatBehavesTheSame) {
  Result<std::unique_ptr<builtins::Builtin>> a = builtins::resolve("hex.encode");
  Result<std::unique_ptr<builtins::Builtin>> b = builtins::resolve("hex.encode");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  DefaultContext context;
  const std::vector<std::string> args = {R"("hi")"};
  // "6869" is the lowercase hex of the ASCII bytes of "hi".
  EXPECT_EQ(outcome((*a)->call(context, args)), R"("6869")");
  EXPECT_EQ(outcome((*b)->call(context, args)), R"("6869")");
  a->reset();
  EXPECT_EQ(outcome((*b)->call(context, args)), R"("6869")");
}

// Every always-failing builtin must get through decoding with accepted arguments and only then
// fail, with exactly one message and no cause.
TEST(NotImplementedBuiltins, FailAfterDecodingTheirArguments) {
  const std::vector<NotImplemented> builtins_table = not_implemented_builtins();
  ASSERT_EQ(builtins_table.size(), 43u);
  for (const NotImplemented& b : builtins_table) {
    const std::vector<std::string> args = args_of(b.params);
    Result<std::string> r = call_builtin(b.name, args);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"not implemented"}) << b.name;
    // A repeated call fails the same way.
    EXPECT_EQ(outcome(call_builtin(b.name, args)), "error: not implemented") << b.name;

    // Every builtin in the table has at least one parameter, so args.end() - 1 below never moves
    // before begin.
    std::vector<std::string> more = args;
    more.push_back(R"("x")");
    EXPECT_EQ(outcome(call_builtin(b.name, more)), "error: invalid arguments") << b.name;
    std::vector<std::string> fewer(args.begin(), args.end() - 1);
    EXPECT_EQ(outcome(call_builtin(b.name, fewer)), "error: invalid arguments") << b.name;

    // A refused argument in any position is named by its position.
    for (std::size_t i = 0; i < b.params.size(); ++i) {
      // Only one position is made wrong at a time. The error must name that position through
      // kOrdinals.
      std::vector<std::string> wrong = args;
      wrong[i] = refused(b.params[i]);
      Result<std::string> failed = call_builtin(b.name, wrong);
      ASSERT_FALSE(failed) << b.name << " " << i;
      EXPECT_EQ(failed.error().message(), "failed to convert " + std::string(kOrdinals[i]) + " argument")
          << b.name << " " << wrong[i];
      // Two messages in the chain: the conversion failure on top of the decoder's own cause.
      EXPECT_EQ(failed.error().chain().size(), 2u) << b.name;
    }
  }
}

TEST(NotImplementedBuiltins, AcceptEveryValueOfTheirKind) {
  // Edge values of each accepted kind: an empty string, an empty list, int64 max, and an object or
  // list where any JSON value is allowed. Each must still reach the function and get "not
  // implemented".
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> calls = {
      {"io.jwt.decode", {R"("")"}},
      {"io.jwt.decode", {R"("eyJhbGciOiJIUzI1NiJ9.e30.sig")"}},
      {"io.jwt.decode_verify", {R"("t")", "{}"}},
      {"io.jwt.encode_sign", {"null", "null", "null"}},
      {"io.jwt.encode_sign", {"1", "[2]", R"({"k": 3})"}},
      {"io.jwt.encode_sign", {"true", "-0.5", R"("s")"}},
      {"io.jwt.encode_sign_raw", {R"("a")", R"("b")", R"("c")"}},
      {"io.jwt.verify_hs256", {R"("token")", R"("secret")"}},
      {"crypto.x509.parse_certificates", {R"("no certificate at all")"}},
      {"crypto.x509.parse_certificates",
       {R"("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")"}},
      {"crypto.x509.parse_rsa_private_key", {R"("")"}},
      {"object.union_n", {"[]"}},
      {"regex.find_n", {R"("a")", R"("b")", "9223372036854775807"}},
      {"time.diff", {R"([1, "UTC"])", "{}"}},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(outcome(call_builtin(name, args)), "error: not implemented") << name;
  }
  // When both arguments are wrong, the first one is named. regex.find_n refuses "1.0", which has a
  // fraction, and 2^63, which is one past int64 max.
  const std::vector<std::tuple<std::string_view, std::vector<std::string>, std::string>> refusals = {
      {"io.jwt.decode", {"1"}, "failed to convert first argument"},
      {"io.jwt.decode_verify", {R"("t")", "[]"}, "failed to convert second argument"},
      {"io.jwt.decode_verify", {"1", "[]"}, "failed to convert first argument"},
      {"io.jwt.encode_sign_raw", {R"("a")", R"("b")", "{}"}, "failed to convert third argument"},
      {"io.jwt.verify_hs256", {R"("t")"}, "invalid arguments"},
      {"net.lookup_ip_addr", {"1"}, "failed to convert first argument"},
      {"regex.find_n", {R"("a")", R"("b")", "1.0"}, "failed to convert third argument"},
      {"regex.find_n", {R"("a")", R"("b")", "9223372036854775808"}, "failed to convert third argument"},
  };
  for (const auto& [name, args, message] : refusals) {
    EXPECT_EQ(outcome(call_builtin(name, args)), "error: " + message) << name;
  }
}

TEST(BuiltinAdapterEdgeCases, ArgumentTexts) {
  // The expected values are full outcome texts: "error: " plus the message, or the JSON result on
  // success.
  const std::vector<std::tuple<std::string_view, std::vector<std::string>, std::string>> cases = {
      // The count is checked before any text is looked at.
      {"crypto.hmac.sha256", {"not json"}, "error: invalid arguments"},
      {"crypto.hmac.sha256", {"not json", "{", "]"}, "error: invalid arguments"},
      {"time.now_ns", {"1"}, "error: invalid arguments"},
      {"opa.runtime", {"{}"}, "error: invalid arguments"},
      // The first argument that does not decode is the one named.
      {"crypto.hmac.sha256", {"{", "]"}, "error: failed to convert first argument"},
      {"crypto.hmac.sha256", {"1", "2"}, "error: failed to convert first argument"},
      {"crypto.hmac.sha256", {R"("m")", "]"}, "error: failed to convert second argument"},
      // A JSON number is not text; a JSON string holding a digit is.
      {"hex.encode", {"1"}, "error: failed to convert first argument"},
      {"hex.encode", {R"("1")"}, R"("31")"},
      // White space around the value is fine; a second value is not.
      {"hex.encode", {" \n\t\"1\" \r\n"}, R"("31")"},
      {"hex.encode", {R"("1" "2")"}, "error: failed to convert first argument"},
      {"hex.encode", {R"("1",)"}, "error: failed to convert first argument"},
      {"hex.encode", {""}, "error: failed to convert first argument"},
      // Integers: no fraction, no exponent, within the type's range.
      {"rand.intn", {R"("x")", "1.5"}, "error: failed to convert second argument"},
      {"rand.intn", {R"("x")", "1e3"}, "error: failed to convert second argument"},
      {"rand.intn", {R"("x")", "1"}, "0"},
      {"time.add_date", {"0", "2147483648", "0", "0"}, "error: failed to convert second argument"},
      {"time.add_date", {"0", "0", "-2147483649", "0"}, "error: failed to convert third argument"},
  };
  for (const auto& [name, args, expected] : cases) {
    EXPECT_EQ(outcome(call_builtin(name, args)), expected) << name << " " << ::testing::PrintToString(args);
  }

  // With valid arguments these builtins succeed. The checks above fail only because of the
  // arguments they were given.
  Result<std::string> three = call_builtin("rand.intn", {R"("x")", "3"});
  EXPECT_TRUE(three) << three.error().full_text();
  EXPECT_TRUE(call_builtin("time.now_ns", {}));
  EXPECT_TRUE(call_builtin("opa.runtime", {}));

  // 2147483648 fits the first parameter (64 bits): the function is reached,
  // whatever it then makes of the arguments.
  const std::string reached = outcome(call_builtin("time.add_date", {"2147483648", "0", "0", "0"}));
  EXPECT_FALSE(reached.starts_with("error: failed to convert")) << reached;
  EXPECT_NE(reached, "error: invalid arguments");
}

TEST(BuiltinAdapterEdgeCases, NestingLimitOfAnyJsonParameter) {
  // Builds depth opening brackets followed by depth closing ones. For example, nested(2) is
  // "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const std::string_view name : {"http.send", "graph.reachable_paths"}) {
    EXPECT_EQ(outcome(call_builtin(name, {nested(127)})), "error: not implemented") << name;
    // The decoder accepts 127 levels of nesting and refuses 128, whether or not the builtin would
    // have failed anyway.
    EXPECT_EQ(outcome(call_builtin(name, {nested(128)})), "error: failed to convert first argument") << name;
  }
  // The second argument, at 128 levels, is named even though the third, at 127 levels, decodes.
  EXPECT_EQ(outcome(call_builtin("io.jwt.encode_sign", {"null", nested(128), nested(127)})),
            "error: failed to convert second argument");
  std::string deep_object;
  // Objects count toward the same limit as arrays. 128 levels of {"a": fail just as 128 brackets
  // do.
  for (int i = 0; i < 128; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(128, '}');
  EXPECT_EQ(outcome(call_builtin("http.send", {deep_object})), "error: failed to convert first argument");
}

// Records each span as "target name field=value..." and each ERROR event as "target
// field=value...". enabled returns true for every level and target, so nothing is filtered out
// before recording.
class RecordingSubscriber final : public tracing::Subscriber {
 public:
  bool enabled(tracing::Level, std::string_view) const override { return true; }
  void span_enter(tracing::Level level, std::string_view target, std::string_view name,
                  const std::vector<tracing::Field>& fields) override {
    // Every builtin span is expected at Info level. Any other level fails inside the hook.
    EXPECT_EQ(level, tracing::Level::Info);
    std::string text = std::string(target) + " " + std::string(name);
    for (const tracing::Field& f : fields) text += " " + f.name + "=" + f.value;
    spans.push_back(text);
  }
  void span_exit(std::string_view, std::string_view) override {}
  void event(tracing::Level level, std::string_view target, std::string_view,
             const std::vector<tracing::Field>& fields) override {
    // Only ERROR events are kept. The event message is ignored, and the error text is read from
    // the fields.
    if (level != tracing::Level::Error) return;
    std::string text(target);
    for (const tracing::Field& f : fields) text += " " + f.name + "=" + f.value;
    errors.push_back(text);
  }
  std::vector<std::string> spans;
  std::vector<std::string> errors;
};

// One span per call that reaches the function, named and targeted as the
// registry lays down; one ERROR event per failing fallible call only.
TEST(BuiltinFrame, SpansAndEventsOfTheComputedFamilies) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string span;   // empty: the function is not entered
    std::string error;  // empty: no ERROR event
  };
  // Span targets in this family are nested paths under this prefix, followed by a space and the
  // span's name.
  const std::string impls = "solvantrix::opawasm::builtins::impls::";
  const std::vector<Case> cases = {
      {"base64url.encode_no_pad", {R"("a")"}, impls + R"(base64url encode_no_pad x="a")", ""},
      {"crypto.md5", {R"("a")"}, impls + R"(crypto::digest crypto.md5 x="a")", ""},
      {"crypto.sha1", {R"("a")"}, impls + R"(crypto::digest crypto.sha1 x="a")", ""},
      {"crypto.sha256", {R"("a")"}, impls + R"(crypto::digest crypto.sha256 x="a")", ""},
      {"crypto.hmac.md5", {R"("m")", R"("k")"}, impls + R"(crypto::hmac crypto.hmac.md5 x="m" key="k")", ""},
      {"crypto.hmac.sha1", {R"("m")", R"("k")"}, impls + R"(crypto::hmac crypto.hmac.sha1 x="m" key="k")", ""},
      {"crypto.hmac.sha256", {R"("m")", R"("k")"}, impls + R"(crypto::hmac crypto.hmac.sha256 x="m" key="k")", ""},
      {"crypto.hmac.sha512", {R"("m")", R"("k")"}, impls + R"(crypto::hmac crypto.hmac.sha512 x="m" key="k")", ""},
      {"crypto.x509.parse_certificates", {R"("c")"}, impls + R"(crypto::x509 crypto.x509.parse_certificates certs="c")",
       impls + "crypto::x509 error=not implemented"},
      {"crypto.x509.parse_certificates", {"1"}, "", ""},
      {"hex.encode", {R"("a")"}, impls + R"(hex hex.encode x="a")", ""},
      {"hex.decode", {R"("4")"}, impls + R"(hex hex.decode x="4")", impls + "hex error=Odd number of digits"},
      {"hex.decode", {"4"}, "", ""},
      {"rand.intn", {R"("s")", "-1"}, impls + R"(rand rand.intn str="s" n=-1)",
       impls + "rand error=rand.intn: n must be a positive integer"},
      {"opa.runtime", {}, impls + "opa opa.runtime", ""},
      {"urlquery.encode", {R"("a")"}, impls + R"(urlquery urlquery.encode x="a")", ""},
      {"urlquery.decode", {R"("%FF")"}, impls + R"(urlquery urlquery.decode x="%FF")",
       impls + "urlquery error=invalid utf-8 sequence of 1 bytes from index 0"},
      {"urlquery.decode_object", {R"("a=1")"}, impls + R"(urlquery urlquery.decode_object x="a=1")", ""},
  };
  // A fresh subscriber for each case, so the spans and errors of one call cannot mix with the
  // next.
  for (const Case& c : cases) {
    RecordingSubscriber subscriber;
    tracing::set_subscriber(&subscriber);
    (void)call_builtin(c.name, c.args);
    // The global pointer is cleared before the local subscriber goes out of scope, so tracing
    // never points at a destroyed object.
    tracing::set_subscriber(nullptr);
    // Each entered call must open exactly one span, and each failing call must emit exactly one
    // ERROR event.
    EXPECT_EQ(subscriber.spans, c.span.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.span})
        << c.name;
    EXPECT_EQ(subscriber.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error})
        << c.name;
  }
}

// The same frame for the formatting, data and always-failing families: the
// span's target and fields come from the registry, patches and YAML values
// show as JSON, a result that is no error (RESULT clear, or json.patch's {})
// emits no event, and an error event carries the outermost message only.
TEST(BuiltinFrame, SpansAndEventsOfTheFormattingAndDataFamilies) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string span;
    std::string error;  // empty: no ERROR event
  };
  // Some targets are the root itself, with no trailing path, such as sprintf, indexof_n and trace.
  // The prefix is therefore kept in two forms.
  const std::string root = "solvantrix::opawasm::builtins::impls";
  const std::string impls = root + "::";
  const std::vector<Case> cases = {
      {"sprintf", {R"("%d")", "[1]"}, root + R"( sprintf format="%d" values=[1])", ""},
      {"sprintf", {R"("%v")", "[1]"}, root + R"( sprintf format="%v" values=[1])", root + " error=failed to call printf"},
      {"indexof_n", {R"("ab")", R"("b")"}, root + R"( indexof_n string="ab" search="b")", root + " error=not implemented"},
      {"trace", {R"("n")"}, root + R"( trace note="n")", root + " error=not implemented"},
      {"units.parse", {R"("x")"}, impls + R"(units units.parse x="x")",
       impls + "units error=invalid digit found in string"},
      {"units.parse_bytes", {R"("x")"}, impls + R"(units units.parse_bytes x="x")",
       impls + "units error=could not parse value"},
      {"yaml.is_valid", {R"("a: [")"}, impls + R"(yaml yaml.is_valid x="a: [")", ""},
      {"yaml.marshal", {R"({"b": 1, "a": [2]})"}, impls + R"(yaml yaml.marshal x={"b":1,"a":[2]})", ""},
      {"yaml.unmarshal", {R"("*y")"}, impls + R"(yaml yaml.unmarshal x="*y")", impls + "yaml error=unknown anchor"},
      {"json.patch", {"{}", R"([{"op": "remove", "path": "/x", "value": 0}])"},
       impls + R"(json json.patch object={} patch=[{"op":"remove","path":"/x"}])", ""},
      {"semver.is_valid", {R"("v1")"}, impls + R"(semver semver.is_valid vsn="v1")", ""},
      {"semver.compare", {R"("1.0.0")", R"("x")"}, impls + R"(semver semver.compare a="1.0.0" b="x")",
       impls + "semver error=unexpected character 'x' while parsing major version number"},
      {"net.lookup_ip_addr", {R"("h")"}, impls + R"(net net.lookup_ip_addr name="h")", impls + "net error=not implemented"},
      {"io.jwt.verify_hs256", {R"("t")", R"("s")"}, impls + R"(io::jwt io.jwt.verify_hs256 jwt="t" secret="s")",
       impls + "io::jwt error=not implemented"},
  };
  for (const Case& c : cases) {
    RecordingSubscriber subscriber;
    tracing::set_subscriber(&subscriber);
    (void)call_builtin(c.name, c.args);
    tracing::set_subscriber(nullptr);
    // Every case here reaches the function, so exactly one span is always expected.
    EXPECT_EQ(subscriber.spans, std::vector<std::string>{c.span}) << c.name;
    EXPECT_EQ(subscriber.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error})
        << c.name;
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
