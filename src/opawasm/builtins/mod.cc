/*
 * Holds the fixed table of builtins that the policy runtime may call, and looks them up by name.
 * Each row pairs a name with an arity, a Frame used for tracing, and a factory that wraps one
 * implementation function through wrap from traits.h. resolve scans the table for an exact name
 * and builds a fresh Builtin whose frame pointer points into the table itself; registry exposes
 * the same rows read-only. The table's static storage keeps those frame pointers valid for the
 * life of the program, and a compile-time check keeps the rows sorted by name.
 */
#include "opawasm/builtins/mod.h"

#include <algorithm>
#include <array>

#include "opawasm/builtins/impls/base64url.h"
#include "opawasm/builtins/impls/crypto.h"
#include "opawasm/builtins/impls/glob.h"
#include "opawasm/builtins/impls/graph.h"
#include "opawasm/builtins/impls/graphql.h"
#include "opawasm/builtins/impls/hex.h"
#include "opawasm/builtins/impls/http.h"
#include "opawasm/builtins/impls/io.h"
#include "opawasm/builtins/impls/json.h"
#include "opawasm/builtins/impls/mod.h"
#include "opawasm/builtins/impls/net.h"
#include "opawasm/builtins/impls/object.h"
#include "opawasm/builtins/impls/opa.h"
#include "opawasm/builtins/impls/rand.h"
#include "opawasm/builtins/impls/regex.h"
#include "opawasm/builtins/impls/rego.h"
#include "opawasm/builtins/impls/semver.h"
#include "opawasm/builtins/impls/time.h"
#include "opawasm/builtins/impls/units.h"
#include "opawasm/builtins/impls/urlquery.h"
#include "opawasm/builtins/impls/uuid.h"
#include "opawasm/builtins/impls/yaml.h"

namespace solvantrix::opawasm::builtins {
namespace {

// Instantiated once per implementation function, so each row gets a plain function pointer of the
// exact type RegistryEntry::make expects. Because the function is a non-type template parameter,
// each builtin gets its own distinct factory and no captured state is needed.
template <auto Func>
std::unique_ptr<Builtin> make(const Frame* frame) {
  // The returned object stores only the frame pointer. Argument count checks, JSON decoding and
  // tracing happen later inside BuiltinFunc<Func>::call, which counts parameters from the
  // function's own signature rather than from the arity column of the row.
  return wrap<Func>(frame);
}

// Each row reads: registered name, arity, then the Frame (span name, tracing target, one field
// name per JSON parameter in call order), then the factory. Field names are matched to decoded
// arguments by position, so their order must follow the function's parameters; unlisted slots of
// the four-element array stay empty views. The count in the array type must be raised with each
// added row. One row too many fails to compile; one too few leaves a default entry with an empty
// name at the end, which the sort check below rejects.
constexpr std::array<RegistryEntry, 75> kRegistry{{
    {"base64url.encode_no_pad", 1, {"encode_no_pad", "solvantrix::opawasm::builtins::impls::base64url", {"x"}}, &make<&impls::base64url::encode_no_pad>},
    {"crypto.hmac.md5", 2, {"crypto.hmac.md5", "solvantrix::opawasm::builtins::impls::crypto::hmac", {"x", "key"}}, &make<&impls::crypto::hmac::md5>},
    {"crypto.hmac.sha1", 2, {"crypto.hmac.sha1", "solvantrix::opawasm::builtins::impls::crypto::hmac", {"x", "key"}}, &make<&impls::crypto::hmac::sha1>},
    {"crypto.hmac.sha256", 2, {"crypto.hmac.sha256", "solvantrix::opawasm::builtins::impls::crypto::hmac", {"x", "key"}}, &make<&impls::crypto::hmac::sha256>},
    {"crypto.hmac.sha512", 2, {"crypto.hmac.sha512", "solvantrix::opawasm::builtins::impls::crypto::hmac", {"x", "key"}}, &make<&impls::crypto::hmac::sha512>},
    {"crypto.md5", 1, {"crypto.md5", "solvantrix::opawasm::builtins::impls::crypto::digest", {"x"}}, &make<&impls::crypto::digest::md5>},
    {"crypto.sha1", 1, {"crypto.sha1", "solvantrix::opawasm::builtins::impls::crypto::digest", {"x"}}, &make<&impls::crypto::digest::sha1>},
    {"crypto.sha256", 1, {"crypto.sha256", "solvantrix::opawasm::builtins::impls::crypto::digest", {"x"}}, &make<&impls::crypto::digest::sha256>},
    {"crypto.x509.parse_and_verify_certificates", 1, {"crypto.x509.parse_and_verify_certificates", "solvantrix::opawasm::builtins::impls::crypto::x509", {"certs"}}, &make<&impls::crypto::x509::parse_and_verify_certificates>},
    {"crypto.x509.parse_certificate_request", 1, {"crypto.x509.parse_certificate_request", "solvantrix::opawasm::builtins::impls::crypto::x509", {"csr"}}, &make<&impls::crypto::x509::parse_certificate_request>},
    {"crypto.x509.parse_certificates", 1, {"crypto.x509.parse_certificates", "solvantrix::opawasm::builtins::impls::crypto::x509", {"certs"}}, &make<&impls::crypto::x509::parse_certificates>},
    {"crypto.x509.parse_rsa_private_key", 1, {"crypto.x509.parse_rsa_private_key", "solvantrix::opawasm::builtins::impls::crypto::x509", {"pem"}}, &make<&impls::crypto::x509::parse_rsa_private_key>},
    {"glob.quote_meta", 1, {"glob.quote_meta", "solvantrix::opawasm::builtins::impls::glob", {"pattern"}}, &make<&impls::glob::quote_meta>},
    {"graph.reachable_paths", 1, {"graph.reachable_paths", "solvantrix::opawasm::builtins::impls::graph", {"graph"}}, &make<&impls::graph::reachable_paths>},
    {"graphql.is_valid", 2, {"graphql.is_valid", "solvantrix::opawasm::builtins::impls::graphql", {"query", "schema"}}, &make<&impls::graphql::is_valid>},
    {"graphql.parse", 2, {"graphql.parse", "solvantrix::opawasm::builtins::impls::graphql", {"query", "schema"}}, &make<&impls::graphql::parse>},
    {"graphql.parse_and_verify", 2, {"graphql.parse_and_verify", "solvantrix::opawasm::builtins::impls::graphql", {"query", "schema"}}, &make<&impls::graphql::parse_and_verify>},
    {"graphql.parse_query", 1, {"graphql.parse_query", "solvantrix::opawasm::builtins::impls::graphql", {"query"}}, &make<&impls::graphql::parse_query>},
    {"graphql.parse_schema", 1, {"graphql.parse_schema", "solvantrix::opawasm::builtins::impls::graphql", {"schema"}}, &make<&impls::graphql::parse_schema>},
    {"hex.decode", 1, {"hex.decode", "solvantrix::opawasm::builtins::impls::hex", {"x"}}, &make<&impls::hex::decode>},
    {"hex.encode", 1, {"hex.encode", "solvantrix::opawasm::builtins::impls::hex", {"x"}}, &make<&impls::hex::encode>},
    {"http.send", 1, {"http.send", "solvantrix::opawasm::builtins::impls::http", {"request"}}, &make<&impls::http::send>},
    {"indexof_n", 2, {"indexof_n", "solvantrix::opawasm::builtins::impls", {"string", "search"}}, &make<&impls::indexof_n>},
    {"io.jwt.decode", 1, {"io.jwt.decode", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt"}}, &make<&impls::io::jwt::decode>},
    {"io.jwt.decode_verify", 2, {"io.jwt.decode_verify", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "constraints"}}, &make<&impls::io::jwt::decode_verify>},
    {"io.jwt.encode_sign", 3, {"io.jwt.encode_sign", "solvantrix::opawasm::builtins::impls::io::jwt", {"headers", "payload", "key"}}, &make<&impls::io::jwt::encode_sign>},
    {"io.jwt.encode_sign_raw", 3, {"io.jwt.encode_sign_raw", "solvantrix::opawasm::builtins::impls::io::jwt", {"headers", "payload", "key"}}, &make<&impls::io::jwt::encode_sign_raw>},
    {"io.jwt.verify_es256", 2, {"io.jwt.verify_es256", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_es256>},
    {"io.jwt.verify_es384", 2, {"io.jwt.verify_es384", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_es384>},
    {"io.jwt.verify_es512", 2, {"io.jwt.verify_es512", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_es512>},
    {"io.jwt.verify_hs256", 2, {"io.jwt.verify_hs256", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "secret"}}, &make<&impls::io::jwt::verify_hs256>},
    {"io.jwt.verify_hs384", 2, {"io.jwt.verify_hs384", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "secret"}}, &make<&impls::io::jwt::verify_hs384>},
    {"io.jwt.verify_hs512", 2, {"io.jwt.verify_hs512", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "secret"}}, &make<&impls::io::jwt::verify_hs512>},
    {"io.jwt.verify_ps256", 2, {"io.jwt.verify_ps256", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_ps256>},
    {"io.jwt.verify_ps384", 2, {"io.jwt.verify_ps384", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_ps384>},
    {"io.jwt.verify_ps512", 2, {"io.jwt.verify_ps512", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_ps512>},
    {"io.jwt.verify_rs256", 2, {"io.jwt.verify_rs256", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_rs256>},
    {"io.jwt.verify_rs384", 2, {"io.jwt.verify_rs384", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_rs384>},
    {"io.jwt.verify_rs512", 2, {"io.jwt.verify_rs512", "solvantrix::opawasm::builtins::impls::io::jwt", {"jwt", "certificate"}}, &make<&impls::io::jwt::verify_rs512>},
    {"json.patch", 2, {"json.patch", "solvantrix::opawasm::builtins::impls::json", {"object", "patch"}}, &make<&impls::json::patch>},
    {"net.cidr_contains_matches", 2, {"net.cidr_contains_matches", "solvantrix::opawasm::builtins::impls::net", {"cidrs", "cidrs_or_ips"}}, &make<&impls::net::cidr_contains_matches>},
    {"net.cidr_expand", 1, {"net.cidr_expand", "solvantrix::opawasm::builtins::impls::net", {"cidr"}}, &make<&impls::net::cidr_expand>},
    {"net.cidr_merge", 1, {"net.cidr_merge", "solvantrix::opawasm::builtins::impls::net", {"addrs"}}, &make<&impls::net::cidr_merge>},
    {"net.lookup_ip_addr", 1, {"net.lookup_ip_addr", "solvantrix::opawasm::builtins::impls::net", {"name"}}, &make<&impls::net::lookup_ip_addr>},
    {"object.union_n", 1, {"object.union_n", "solvantrix::opawasm::builtins::impls::object", {"objects"}}, &make<&impls::object::union_n>},
    {"opa.runtime", 0, {"opa.runtime", "solvantrix::opawasm::builtins::impls::opa", {}}, &make<&impls::opa::runtime>},
    {"rand.intn", 2, {"rand.intn", "solvantrix::opawasm::builtins::impls::rand", {"str", "n"}}, &make<&impls::rand::intn>},
    {"regex.find_n", 3, {"regex.find_n", "solvantrix::opawasm::builtins::impls::regex", {"pattern", "value", "number"}}, &make<&impls::regex::find_n>},
    {"regex.globs_match", 2, {"regex.globs_match", "solvantrix::opawasm::builtins::impls::regex", {"glob1", "glob2"}}, &make<&impls::regex::globs_match>},
    {"regex.split", 2, {"regex.split", "solvantrix::opawasm::builtins::impls::regex", {"pattern", "value"}}, &make<&impls::regex::split>},
    {"regex.template_match", 4, {"regex.template_match", "solvantrix::opawasm::builtins::impls::regex", {"pattern", "value", "delimiter_start", "delimiter_end"}}, &make<&impls::regex::template_match>},
    {"rego.parse_module", 2, {"rego.parse_module", "solvantrix::opawasm::builtins::impls::rego", {"filename", "rego"}}, &make<&impls::rego::parse_module>},
    {"semver.compare", 2, {"semver.compare", "solvantrix::opawasm::builtins::impls::semver", {"a", "b"}}, &make<&impls::semver::compare>},
    {"semver.is_valid", 1, {"semver.is_valid", "solvantrix::opawasm::builtins::impls::semver", {"vsn"}}, &make<&impls::semver::is_valid>},
    {"sprintf", 2, {"sprintf", "solvantrix::opawasm::builtins::impls", {"format", "values"}}, &make<&impls::sprintf>},
    {"time.add_date", 4, {"time.add_date", "solvantrix::opawasm::builtins::impls::time", {"ns", "years", "months", "days"}}, &make<&impls::time::add_date>},
    {"time.clock", 1, {"time.clock", "solvantrix::opawasm::builtins::impls::time", {"x"}}, &make<&impls::time::clock>},
    {"time.date", 1, {"time.date", "solvantrix::opawasm::builtins::impls::time", {"x"}}, &make<&impls::time::date>},
    {"time.diff", 2, {"time.diff", "solvantrix::opawasm::builtins::impls::time", {"ns1", "ns2"}}, &make<&impls::time::diff>},
    {"time.now_ns", 0, {"time.now_ns", "solvantrix::opawasm::builtins::impls::time", {}}, &make<&impls::time::now_ns>},
    {"time.parse_duration_ns", 1, {"time.parse_duration_ns", "solvantrix::opawasm::builtins::impls::time", {"duration"}}, &make<&impls::time::parse_duration_ns>},
    {"time.parse_ns", 2, {"time.parse_ns", "solvantrix::opawasm::builtins::impls::time", {"layout", "value"}}, &make<&impls::time::parse_ns>},
    {"time.parse_rfc3339_ns", 1, {"time.parse_rfc3339_ns", "solvantrix::opawasm::builtins::impls::time", {"value"}}, &make<&impls::time::parse_rfc3339_ns>},
    {"time.weekday", 1, {"time.weekday", "solvantrix::opawasm::builtins::impls::time", {"x"}}, &make<&impls::time::weekday>},
    {"trace", 1, {"trace", "solvantrix::opawasm::builtins::impls", {"note"}}, &make<&impls::trace>},
    {"units.parse", 1, {"units.parse", "solvantrix::opawasm::builtins::impls::units", {"x"}}, &make<&impls::units::parse>},
    {"units.parse_bytes", 1, {"units.parse_bytes", "solvantrix::opawasm::builtins::impls::units", {"x"}}, &make<&impls::units::parse_bytes>},
    {"urlquery.decode", 1, {"urlquery.decode", "solvantrix::opawasm::builtins::impls::urlquery", {"x"}}, &make<&impls::urlquery::decode>},
    {"urlquery.decode_object", 1, {"urlquery.decode_object", "solvantrix::opawasm::builtins::impls::urlquery", {"x"}}, &make<&impls::urlquery::decode_object>},
    {"urlquery.encode", 1, {"urlquery.encode", "solvantrix::opawasm::builtins::impls::urlquery", {"x"}}, &make<&impls::urlquery::encode>},
    {"urlquery.encode_object", 1, {"urlquery.encode_object", "solvantrix::opawasm::builtins::impls::urlquery", {"x"}}, &make<&impls::urlquery::encode_object>},
    {"uuid.rfc4122", 1, {"uuid.rfc4122", "solvantrix::opawasm::builtins::impls::uuid", {"k"}}, &make<&impls::uuid::rfc4122>},
    {"yaml.is_valid", 1, {"yaml.is_valid", "solvantrix::opawasm::builtins::impls::yaml", {"x"}}, &make<&impls::yaml::is_valid>},
    {"yaml.marshal", 1, {"yaml.marshal", "solvantrix::opawasm::builtins::impls::yaml", {"x"}}, &make<&impls::yaml::marshal>},
    {"yaml.unmarshal", 1, {"yaml.unmarshal", "solvantrix::opawasm::builtins::impls::yaml", {"x"}}, &make<&impls::yaml::unmarshal>},
}};

// Rejects the build if any row is out of order. The projection compares names with std::less on
// string_view, which compares bytes. For example, "indexof_n" sits between "http.send" and
// "io.jwt.decode" ('h' < 'i', then 'n' < 'o'), "trace" follows "time.weekday" because 'r' > 'i',
// and "sprintf" follows "semver.is_valid" because 'p' > 'e'. Equal neighbouring names would still
// pass, so uniqueness is not enforced here.
static_assert(std::ranges::is_sorted(kRegistry, {}, &RegistryEntry::name));

}  // namespace

// The span views the static array itself, so it stays valid for the whole program and exposes all
// 75 rows in the order checked above.
std::span<const RegistryEntry> registry() { return kRegistry; }

// Each successful call allocates a new Builtin owned by the caller. These objects carry no state
// beyond the frame pointer, so calling resolve again for the same name yields an equivalent
// object.
Result<std::unique_ptr<Builtin>> resolve(std::string_view name) {
  // Linear scan over the rows. The match is exact byte equality, so a difference in case or
  // surrounding spaces makes a name unknown, and the empty name matches nothing because no row has
  // one.
  for (const RegistryEntry& entry : kRegistry) {
    // The first matching row wins, which would matter only if a duplicate name were ever added.
    // Passing the address of the row's own frame is valid indefinitely because kRegistry has
    // static storage; tracing in the wrapper reads the span name, target and field names through
    // this pointer.
    if (entry.name == name) return entry.make(&entry.frame);
  }
  // Reached only after all 75 rows are checked without a match. No other failure can come from
  // this function, since wrap itself cannot fail.
  return std::unexpected(Error("unknown builtin"));
}

}  // namespace solvantrix::opawasm::builtins
