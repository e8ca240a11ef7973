/*
 * Pins down the JSON codec for the API models in both directions. Decoding rows pass text to
 * json::from_text for one model at a time and compare only the start of the outcome text, along
 * with a check that any failure carries a position suffix. Models also take a positional array
 * form whose length must match their member count, skip unknown members, and refuse repeated ones.
 * Encoding rows compare json::to_text output byte for byte, which fixes member order and shows
 * that unset optional members are left out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/add_capsule_log_entry_request.h"
#include "api/models/capsule_create_response.h"
#include "api/models/capsule_open_request.h"
#include "api/models/capsule_open_response.h"
#include "api/models/capsule_open_response_read_context_configuration.h"
#include "api/models/capsule_seal_request.h"
#include "api/models/conflict_error.h"
#include "api/models/create_peer_domain.h"
#include "api/models/data_tagging_hook_input.h"
#include "api/models/data_tagging_hook_response.h"
#include "api/models/domain.h"
#include "api/models/domain_authenticate.h"
#include "api/models/domain_authenticate_response.h"
#include "api/models/error.h"
#include "api/models/invalid_request_error.h"
#include "api/models/new_access_log_entry.h"
#include "api/models/new_domain_response.h"
#include "api/models/resource_exhausted_error.h"
#include "api/models/resource_not_found_error.h"
#include "api/models/tag.h"
#include "api/models/tag_set.h"
#include "api/models/tag_summary.h"
#include "api/models/unauthorized_error.h"
#include "api/models/write_context_config_info.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {
namespace {

// "ok", or the failure text with its position suffix.
template <class T>
std::string outcome(std::string_view text) {
  // Turning the Result into one string lets the loop compare successes and failures the same way;
  // the error's to_string carries the ` at line ` position suffix.
  json::Result<T> r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// A decoding case: the model, the text, and the expected start of the
// outcome ("ok" or the failure message before " at line").
struct DecodeCase {
  std::string_view name;
  // Type-erased so rows for different models fit in one vector; filled by as<T>().
  std::function<std::string(std::string_view)> decode;
  std::string text;
  // "ok", a message prefix, or empty for a row that only has to fail with a position.
  std::string expected;
};

template <class T>
std::function<std::string(std::string_view)> as() {
  return [](std::string_view text) { return outcome<T>(text); };
}

// A minimal valid Tag, reused inside the open and hook responses.
const std::string kTag = R"({"name":"n","value":"v","type":"string","source":"s"})";
// The smallest accepted write configuration: requiredHooks must be present, while keyReuseTTL may
// be left out.
const std::string kWriteConfig = R"({"requiredHooks":[]})";
// policyAssembly is the only member a read configuration needs.
const std::string kReadConfig = R"({"policyAssembly":"AGFzbQ=="})";

// Both arguments are pasted in as raw JSON, so rows can try number literals at the i64 edge or
// swap in a broken nested object; passing "1" yields the number 1, not a string.
std::string create_response(std::string_view key_id, std::string_view write_config) {
  return R"({"id":"ca-1","dataKey":"dk","encryptedDataKey":"edk","keyEncryptionKeyID":)" + std::string(key_id) +
         R"(,"createToken":"ct","writeContextConfiguration":)" + std::string(write_config) + "}";
}

// Depth 3 gives `[[[]]]`. Inside the Domain object, 126 arrays plus the outer object make 127
// levels and decode, while 127 arrays make 128 and hit the recursion limit.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An optional member may be absent or null, but a present one is type-checked, and a required
// member set to null fails as a type error. Unknown members are skipped at any depth, and a
// repeated member fails even if its first value was null. Integers are range-checked against the
// model's width: 9223372036854775808 fails for i64 and 2147483648 or -2147483649 fail for i32,
// while the minimum i64 passes and a float like 1.0 is refused.
TEST(ModelDecoding, AcceptsAndRefusesByTheJsonRules) {
  // Enum lookup is case-sensitive, so `Date` fails while `date` is accepted; hook modes likewise
  // refuse `Sync` and `SYNC`.
  const std::string unary = "unknown variant `Date`, expected one of `string`, `number`, `boolean`, `date`, `unary`";
  // Array forms are positional with one element per member, optional ones included: a Tag needs
  // five, so four is an invalid length while a sixth is reported as trailing characters, and
  // nested models may be arrays too, as `[5,[]]` for the write configuration. Tag's type also
  // accepts a one-key object naming the variant with a null value; a number or null there fails
  // with `expected value`. A Tag without type or source reports `type`, and an empty hook response
  // reports `version`, not `records`.
  const std::vector<DecodeCase> cases = {
      // Tag
      {"tag without hook version", as<Tag>(), R"({"name":"n","value":"v","type":"date","source":"s"})", "ok"},
      {"tag with null hook version", as<Tag>(), R"({"name":"n","value":"v","type":"date","source":"s","hook_version":null})", "ok"},
      {"type with capital letter", as<Tag>(), R"({"name":"n","value":"v","type":"Date","source":"s"})", unary},
      {"type as one-member object", as<Tag>(), R"({"name":"n","value":"v","type":{"unary":null},"source":"s"})", "ok"},
      {"type as object with a value", as<Tag>(), R"({"name":"n","value":"v","type":{"unary":1},"source":"s"})", "invalid type"},
      {"type as number", as<Tag>(), R"({"name":"n","value":"v","type":4,"source":"s"})", "expected value"},
      {"type as null", as<Tag>(), R"({"name":"n","value":"v","type":null,"source":"s"})", "expected value"},
      {"hook version twice, first null", as<Tag>(),
       R"({"name":"n","value":"v","type":"date","source":"s","hook_version":null,"hook_version":"1.0.0"})",
       "duplicate field `hook_version`"},
      {"type and source missing", as<Tag>(), R"({"name":"n","value":"v"})", "missing field `type`"},
      {"required member null", as<Tag>(), R"({"name":null,"value":"v","type":"date","source":"s"})",
       "invalid type: null, expected a string"},
      {"extra nested member", as<Tag>(), R"({"x":{"a":[1,{"b":null}]},"name":"n","value":"v","type":"date","source":"s","y":[[]]})", "ok"},
      {"array form", as<Tag>(), R"(["n","v","number","s",null])", "ok"},
      {"short array form", as<Tag>(), R"(["n","v","number","s"])", "invalid length 4, expected struct Tag with 5 elements"},
      {"long array form", as<Tag>(), R"(["n","v","number","s",null,1])", "trailing characters"},
      {"tag as text", as<Tag>(), R"("tag")", "invalid type: string \"tag\", expected struct Tag"},
      // TagSetSpanTagsInner and TagSet
      {"start beyond i64", as<TagSetSpanTagsInner>(), R"({"start":9223372036854775808,"end":1,"tags":[]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"start as float", as<TagSetSpanTagsInner>(), R"({"start":1.0,"end":1,"tags":[]})",
       "invalid type: floating point `1.0`, expected i64"},
      {"negative start", as<TagSetSpanTagsInner>(), R"({"start":-9223372036854775808,"end":1,"tags":[]})", "ok"},
      {"empty tag set", as<TagSet>(), R"({"capsuleTags":[],"spanTags":[]})", "ok"},
      {"span tags null", as<TagSet>(), R"({"capsuleTags":[],"spanTags":null})", "invalid type: null, expected a sequence"},
      {"nested tag refused", as<TagSet>(), R"({"capsuleTags":[{"name":"n"}],"spanTags":[]})", "missing field `value`"},
      // Capsule lifecycle
      {"create response", as<CapsuleCreateResponse>(), create_response("1", kWriteConfig), "ok"},
      {"create response largest key id", as<CapsuleCreateResponse>(), create_response("9223372036854775807", kWriteConfig), "ok"},
      {"create response key id beyond i64", as<CapsuleCreateResponse>(), create_response("9223372036854775808", kWriteConfig),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"reuse time null", as<CapsuleCreateResponse>(), create_response("1", R"({"keyReuseTTL":null,"requiredHooks":[]})"), "ok"},
      {"required hooks missing", as<CapsuleCreateResponse>(), create_response("1", R"({"keyReuseTTL":5})"),
       "missing field `requiredHooks`"},
      {"write configuration missing", as<CapsuleCreateResponse>(),
       R"({"id":"ca-1","dataKey":"dk","encryptedDataKey":"edk","keyEncryptionKeyID":1,"createToken":"ct"})",
       "missing field `writeContextConfiguration`"},
      {"create response array form", as<CapsuleCreateResponse>(), R"(["ca-1","dk","edk",1,"ct",[5,[]]])", "ok"},
      {"create response short array", as<CapsuleCreateResponse>(), R"(["ca-1"])",
       "invalid length 1, expected struct CapsuleCreateResponse with 6 elements"},
      {"write configuration short array", as<WriteContextConfigInfo>(), R"([1])",
       "invalid length 1, expected struct WriteContextConfigInfo with 2 elements"},
      {"hook async", as<WriteContextConfigInfoRequiredHooksInner>(), R"({"hook":"h","constraint":"c","mode":"async"})", "ok"},
      {"hook mode missing", as<WriteContextConfigInfoRequiredHooksInner>(), R"({"hook":"h","constraint":"c"})",
       "missing field `mode`"},
      {"hook mode Sync", as<WriteContextConfigInfoRequiredHooksInner>(), R"({"hook":"h","constraint":"c","mode":"Sync"})",
       "unknown variant `Sync`, expected `sync` or `async`"},
      {"hook mode SYNC", as<WriteContextConfigInfoRequiredHooksInner>(), R"({"hook":"h","constraint":"c","mode":"SYNC"})",
       "unknown variant `SYNC`, expected `sync` or `async`"},
      {"hook short array", as<WriteContextConfigInfoRequiredHooksInner>(), R"(["h"])",
       "invalid length 1, expected struct WriteContextConfigInfoRequiredHooksInner with 3 elements"},
      {"read configuration policy only", as<CapsuleOpenResponseReadContextConfiguration>(), kReadConfig, "ok"},
      {"read configuration with extra settings", as<CapsuleOpenResponseReadContextConfiguration>(),
       R"({"policyAssembly":"p","maxReads":{"n":3},"disableReadLogging":true,"keyCacheTTL":60})", "ok"},
      {"read logging as text", as<CapsuleOpenResponseReadContextConfiguration>(),
       R"({"policyAssembly":"p","disableReadLogging":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"cache time beyond i32", as<CapsuleOpenResponseReadContextConfiguration>(),
       R"({"policyAssembly":"p","keyCacheTTL":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"cache time below i32", as<CapsuleOpenResponseReadContextConfiguration>(),
       R"({"policyAssembly":"p","keyCacheTTL":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {"policy null", as<CapsuleOpenResponseReadContextConfiguration>(), R"({"policyAssembly":null})",
       "invalid type: null, expected a string"},
      {"read configuration short array", as<CapsuleOpenResponseReadContextConfiguration>(), R"([true,1])",
       "invalid length 2, expected struct CapsuleOpenResponseReadContextConfiguration with 3 elements"},
      {"open response", as<CapsuleOpenResponse>(),
       R"({"decryptionKey":"k","readContextConfiguration":)" + kReadConfig + R"(,"openToken":"o","capsuleTags":[)" + kTag + "]}",
       "ok"},
      {"open response short array", as<CapsuleOpenResponse>(), R"(["k"])",
       "invalid length 1, expected struct CapsuleOpenResponse with 4 elements"},
      // Hooks
      {"hook response", as<DataTaggingHookResponse>(),
       R"({"version":"1.0.0","records":[{"elements":[{"capsuleTags":[],"spanTags":[]}]},{"elements":[]}]})", "ok"},
      {"hook response extra member", as<DataTaggingHookResponse>(), R"({"status":"done","version":"1","records":[]})", "ok"},
      {"hook response without version", as<DataTaggingHookResponse>(), R"({"records":[]})", "missing field `version`"},
      {"hook response without either", as<DataTaggingHookResponse>(), R"({})", "missing field `version`"},
      {"hook response records null", as<DataTaggingHookResponse>(), R"({"version":"1","records":null})",
       "invalid type: null, expected a sequence"},
      {"hook response version twice", as<DataTaggingHookResponse>(), R"({"version":"1","version":"2","records":[]})",
       "duplicate field `version`"},
      {"hook response records twice", as<DataTaggingHookResponse>(), R"({"version":"1","records":[],"records":[]})",
       "duplicate field `records`"},
      {"hook record elements twice", as<DataTaggingHookResponseRecordsInner>(), R"({"elements":[],"elements":[]})",
       "duplicate field `elements`"},
      {"hook record without elements", as<DataTaggingHookResponseRecordsInner>(), R"({})", "missing field `elements`"},
      {"hook response as number", as<DataTaggingHookResponse>(), R"(5)",
       "invalid type: integer `5`, expected struct DataTaggingHookResponse"},
      {"hook record as text", as<DataTaggingHookResponse>(), R"({"version":"1","records":["x"]})",
       "invalid type: string \"x\", expected struct DataTaggingHookResponseRecordsInner"},
      {"hook response short array", as<DataTaggingHookResponse>(), R"(["1"])",
       "invalid length 1, expected struct DataTaggingHookResponse with 2 elements"},
      {"hook record short array", as<DataTaggingHookResponseRecordsInner>(), R"([])",
       "invalid length 0, expected struct DataTaggingHookResponseRecordsInner with 1 element"},
      // Domains
      {"domain with further members", as<Domain>(), R"({"name":"x","id":"dm-1","links":[1,2]})", "ok"},
      {"domain id null", as<Domain>(), R"({"id":null})", "invalid type: null, expected a string"},
      {"domain without id", as<Domain>(), R"({"name":"x"})", "missing field `id`"},
      {"domain array form", as<Domain>(), R"(["dm-1"])", "ok"},
      {"domain empty array", as<Domain>(), R"([])", "invalid length 0, expected struct Domain with 1 element"},
      {"domain as number", as<Domain>(), R"(1)", "invalid type: integer `1`, expected struct Domain"},
      {"authentication array form", as<DomainAuthenticateResponse>(), R"(["t"])", "ok"},
      {"authentication empty array", as<DomainAuthenticateResponse>(), R"([])",
       "invalid length 0, expected struct DomainAuthenticateResponse with 1 element"},
      {"authentication token as number", as<DomainAuthenticateResponse>(), R"({"token":5})",
       "invalid type: integer `5`, expected a string"},
      {"new domain without api key", as<NewDomainResponse>(), R"({"id":"dm-1"})", "missing field `apiKey`"},
      {"new domain array form", as<NewDomainResponse>(), R"(["dm-1","key"])", "ok"},
      {"new domain short array", as<NewDomainResponse>(), R"(["dm-1"])",
       "invalid length 1, expected struct NewDomainResponse with 2 elements"},
      {"new domain empty text", as<NewDomainResponse>(), "", "EOF"},
      {"not JSON", as<Domain>(), "<html>", ""},
      {"text after the value", as<Domain>(), R"({"id":"x"} {})", "trailing characters"},
      {"127 levels", as<Domain>(), R"({"id":"x","deep":)" + nested_arrays(126) + "}", "ok"},
      {"128 levels", as<Domain>(), R"({"id":"x","deep":)" + nested_arrays(127) + "}", "recursion limit exceeded"},
  };
  for (const DecodeCase& c : cases) {
    const std::string got = c.decode(c.text);
    // Rows expecting "ok" must succeed; every other row must fail.
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
      continue;
    }
    EXPECT_NE(got, "ok") << c.name;
    // Only the prefix is compared, so the table need not spell out positions; an empty prefix
    // accepts any failure, as the HTML row relies on.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    // Every failure, including end of input and the recursion limit, must keep the position
    // suffix.
    EXPECT_NE(got.find(" at line "), std::string::npos) << c.name << ": " << got;
  }
}

// Successful decodes must also store the right values, not merely pass.
TEST(ModelDecoding, KeepsTheValuesRead) {
  // A null hook_version decodes as nullopt, so the result equals a Tag built without one.
  json::Result<Tag> tag = json::from_text<Tag>(R"({"name":"n","value":"v","type":"date","source":"s","hook_version":null})");
  ASSERT_TRUE(tag) << tag.error().to_string();
  EXPECT_EQ(*tag, (Tag{"n", "v", TagTypeField::Date, "s", std::nullopt}));

  // In array form the fifth element fills hook_version, and the object form of the type picks
  // Unary.
  json::Result<Tag> unary = json::from_text<Tag>(R"(["n","v",{"unary":null},"s","1.2.3"])");
  ASSERT_TRUE(unary) << unary.error().to_string();
  EXPECT_EQ(*unary, (Tag{"n", "v", TagTypeField::Unary, "s", "1.2.3"}));

  // The largest i64 key id must come back unchanged, and a write configuration without keyReuseTTL
  // leaves that optional empty.
  json::Result<CapsuleCreateResponse> created =
      json::from_text<CapsuleCreateResponse>(create_response("9223372036854775807", R"({"requiredHooks":[{"hook":"h","constraint":"c","mode":"async"}]})"));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->key_encryption_key_id, 9223372036854775807);
  EXPECT_FALSE(created->write_context_configuration.key_reuse_ttl);
  ASSERT_EQ(created->write_context_configuration.required_hooks.size(), 1u);
  EXPECT_EQ(created->write_context_configuration.required_hooks[0].mode, Mode::Async);

  json::Result<CapsuleOpenResponseReadContextConfiguration> read =
      json::from_text<CapsuleOpenResponseReadContextConfiguration>(kReadConfig);
  // Only policyAssembly was given, so the logging flag and cache time must both test false.
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->disable_read_logging);
  EXPECT_FALSE(read->key_cache_ttl);
  EXPECT_EQ(read->policy_assembly, "AGFzbQ==");

  // Members arrive in reverse order here, which the object form must accept; a negative cache time
  // within i32 is kept.
  json::Result<CapsuleOpenResponse> opened = json::from_text<CapsuleOpenResponse>(
      R"({"capsuleTags":[],"openToken":"o","readContextConfiguration":{"keyCacheTTL":-5,"policyAssembly":"p","disableReadLogging":false},"decryptionKey":"k"})");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->capsule_tags.empty());
  EXPECT_EQ(opened->read_context_configuration.key_cache_ttl, -5);
  EXPECT_EQ(opened->read_context_configuration.disable_read_logging, false);

  // Nests down to a span tag inside an element inside a record; the second record with an empty
  // elements list must still be kept as its own entry.
  json::Result<DataTaggingHookResponse> hooked = json::from_text<DataTaggingHookResponse>(
      R"({"version":"2.0.1","records":[{"elements":[{"capsuleTags":[],"spanTags":[{"start":0,"end":3,"tags":[)" + kTag +
      R"(]}]}]},{"elements":[]}]})");
  ASSERT_TRUE(hooked) << hooked.error().to_string();
  ASSERT_EQ(hooked->records.size(), 2u);
  EXPECT_TRUE(hooked->records[1].elements.empty());
  ASSERT_EQ(hooked->records[0].elements.size(), 1u);
  ASSERT_EQ(hooked->records[0].elements[0].span_tags.size(), 1u);
  EXPECT_EQ(hooked->records[0].elements[0].span_tags[0].end, 3);

  // In array form the first element is the id and the second the api key.
  json::Result<NewDomainResponse> created_peer = json::from_text<NewDomainResponse>(R"(["dm-1","key"])");
  ASSERT_TRUE(created_peer);
  EXPECT_EQ(created_peer->id, "dm-1");
  EXPECT_EQ(created_peer->api_key, "key");
}

// Only hook_version varies, letting equality and encoding rows toggle the one optional member.
Tag tag(std::optional<std::string> hook_version = std::nullopt) {
  return Tag{"n", "v", TagTypeField::Number, "s", std::move(hook_version)};
}

// One unique tag with zero occurrences and one elided entry, so nested summaries are checked under
// their own member names.
TagSummary summary_of_one() {
  return TagSummary{{TagSummaryUniqueTagsInner{tag(), 0}}, {TagSummaryElidedTagsInner{"big", 2, 7}}};
}

// Optional members appear only when set, and a flag set to false or nicknames set to an empty list
// still appear, so unset and false or empty stay distinct. Members come out in declaration order,
// not assignment order: with_false sets link_facts before import_alias_for_parent, yet the alias
// is written first.
TEST(ModelEncoding, WritesMembersInTableOrderAndLeavesAbsentOnesOut) {
  // Empty summaries and zero counts, to show that empty summaries still write both of their lists.
  NewAccessLogEntryReadInfo read_info{{}, {}, {}, {}, 0, 0};
  // The parameter value holds quotes so escaping inside the map is checked.
  NewAccessLogEntryReadInfo one_parameter{{{"purpose", "audit \"q\""}}, summary_of_one(), {}, {}, 3, 1};
  // Only the child alias and display name are set, so the remaining members should stay out of the
  // text.
  CreatePeerDomain minimal;
  minimal.import_alias_for_child = "alias";
  minimal.display_name_for_child = "child";
  CreatePeerDomain from_session = minimal;
  from_session.nicknames = std::vector<std::string>{"nick"};
  from_session.link_all = true;
  CreatePeerDomain with_false = minimal;
  with_false.nicknames = std::vector<std::string>{};
  with_false.link_facts = false;
  with_false.import_alias_for_parent = "p";
  with_false.link_capsule_manifest = true;

  // An empty TagSummary still writes both lists, so its text is spelled out once and spliced into
  // longer expectations.
  const std::string empty_summary = R"({"uniqueTags":[],"elidedTags":[]})";
  // Quotes and newlines are escaped while non-ASCII text is written as is, and the largest i64
  // size is written exactly. location appears only when set, so it is missing from the
  // AddCapsuleLogEntryRequest row and sits between operation and readInfo in the row that sets it;
  // the substr(0, 48) rows compare just that opening part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json::to_text(tag()), R"({"name":"n","value":"v","type":"number","source":"s"})"},
      {json::to_text(tag("1.2.3")), R"({"name":"n","value":"v","type":"number","source":"s","hook_version":"1.2.3"})"},
      {json::to_text(Tag{"é\"\n", "", TagTypeField::Unary, "", std::nullopt}),
       R"({"name":"é\"\n","value":"","type":"unary","source":""})"},
      {json::to_text(TagSummary{}), empty_summary},
      {json::to_text(summary_of_one()),
       R"({"uniqueTags":[{"tag":{"name":"n","value":"v","type":"number","source":"s"},"occurrences":0}],)"
       R"("elidedTags":[{"tagName":"big","numUniqueTags":2,"totalOccurrences":7}]})"},
      {json::to_text(CapsuleSealRequest{{}, {}, 0, "ct"}),
       R"({"capsuleTags":[],"spanTags":)" + empty_summary + R"(,"size":0,"createToken":"ct"})"},
      {json::to_text(CapsuleSealRequest{{tag()}, {}, 9223372036854775807, "ct"}),
       R"({"capsuleTags":[{"name":"n","value":"v","type":"number","source":"s"}],"spanTags":)" + empty_summary +
           R"(,"size":9223372036854775807,"createToken":"ct"})"},
      {json::to_text(CapsuleOpenRequest{"ZWRr", -1}), R"({"encryptedDek":"ZWRr","keyID":-1})"},
      {json::to_text(AddCapsuleLogEntryRequest{"ot", NewAccessLogEntry{Operation::Read, std::nullopt, read_info}}),
       R"({"openToken":"ot","entry":{"operation":"read","readInfo":{"parameters":{},"allowedTags":)" + empty_summary +
           R"(,"redactedTags":)" + empty_summary + R"(,"tokenizedTags":)" + empty_summary +
           R"(,"returnedRecords":0,"filteredRecords":0}}})"},
      {json::to_text(NewAccessLogEntry{Operation::Read, "eu", read_info}).substr(0, 48),
       R"({"operation":"read","location":"eu","readInfo":{)"},
      {json::to_text(one_parameter).substr(0, 48), R"({"parameters":{"purpose":"audit \"q\""},"allowed)"},
      {json::to_text(DataTaggingHookInput{}), R"({"records":[]})"},
      {json::to_text(DataTaggingHookInput{{DataTaggingHookInputRecordsInner{}}}), R"({"records":[{"elements":[]}]})"},
      {json::to_text(DataTaggingHookInput{{DataTaggingHookInputRecordsInner{{{"ab", "col"}, {"", "c2"}}}}}),
       R"({"records":[{"elements":[{"content":"ab","path":"col"},{"content":"","path":"c2"}]}]})"},
      {json::to_text(DomainAuthenticate{"key"}), R"({"token":"key"})"},
      {json::to_text(minimal), R"({"importAliasForChild":"alias","displayNameForChild":"child"})"},
      {json::to_text(from_session),
       R"({"nicknames":["nick"],"importAliasForChild":"alias","displayNameForChild":"child","linkAll":true})"},
      {json::to_text(with_false),
       R"({"nicknames":[],"importAliasForParent":"p","importAliasForChild":"alias","displayNameForChild":"child",)"
       R"("linkFacts":false,"linkCapsuleManifest":true})"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// Ten link flags and both display names are set, pinning each one's JSON name and place;
// displayNameForParent comes before displayNameForChild.
TEST(ModelEncoding, EveryPeerDomainFlagHasItsJsonName) {
  CreatePeerDomain all;
  all.import_alias_for_child = "a";
  all.display_name_for_child = "d";
  all.display_name_for_parent = "dp";
  all.link_all = all.link_identity_providers = all.link_facts = all.link_read_contexts = all.link_write_contexts =
      all.link_capabilities = all.link_domain_policy = all.link_capsule_access_log = all.link_control_log =
          all.link_capsule_manifest = true;
  EXPECT_EQ(json::to_text(all),
            R"({"importAliasForChild":"a","displayNameForParent":"dp","displayNameForChild":"d","linkAll":true,)"
            R"("linkIdentityProviders":true,"linkFacts":true,"linkReadContexts":true,"linkWriteContexts":true,)"
            R"("linkCapabilities":true,"linkDomainPolicy":true,"linkCapsuleAccessLog":true,"linkControlLog":true,)"
            R"("linkCapsuleManifest":true})");
}

// The order of map entries is not pinned, so the text is parsed back and compared as a JSON
// object, which ignores member order.
TEST(ModelEncoding, ParameterMapWritesOneStringMemberPerEntry) {
  NewAccessLogEntryReadInfo info{{{"a", "1"}, {"b", "2"}}, {}, {}, {}, 0, 0};
  const std::string text = json::to_text(info);
  json::Result<nlohmann::json> parsed = json::parse_value(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["parameters"], (nlohmann::json{{"a", "1"}, {"b", "2"}}));
}

// Equality takes hook_version and type into account, not only the name; the cast pins Date's
// underlying value at 3, which reordering the enum would change.
TEST(ModelText, TagEqualityAndTypeDebugText) {
  EXPECT_EQ(tag("1.0.0"), tag("1.0.0"));
  EXPECT_NE(tag("1.0.0"), tag());
  Tag other_type = tag();
  other_type.type = TagTypeField::String;
  EXPECT_NE(other_type, tag());
  EXPECT_EQ(debug_text(TagTypeField::String), "String");
  EXPECT_EQ(debug_text(TagTypeField::Unary), "Unary");
  EXPECT_EQ(static_cast<int>(TagTypeField::Date), 3);
}

// Debug forms use snake_case field names, and quotes, backslashes and newlines inside strings are
// escaped.
TEST(ModelText, ErrorBodyDebugForms) {
  EXPECT_EQ(debug_text(Error{"t-1", "boom"}), R"(Error { trace_id: "t-1", message: "boom" })");
  EXPECT_EQ(debug_text(InvalidRequestError{"name", "say \"hi\"\\"}),
            R"(InvalidRequestError { field: "name", message: "say \"hi\"\\" })");
  EXPECT_EQ(debug_text(UnauthorizedError{"line\nbreak"}), R"(UnauthorizedError { message: "line\nbreak" })");
  EXPECT_EQ(debug_text(ResourceNotFoundError{"capsule", "x", "gone"}),
            R"(ResourceNotFoundError { resource_type: "capsule", identifier: "x", message: "gone" })");
  EXPECT_EQ(debug_text(ResourceExhaustedError{"reads", "y", "slow down"}),
            R"(ResourceExhaustedError { resource_type: "reads", identifier: "y", message: "slow down" })");
  EXPECT_EQ(debug_text(ConflictError{"domain", "z", "exists"}),
            R"(ConflictError { resource_type: "domain", identifier: "z", message: "exists" })");
}

}  // namespace
}  // namespace solvantrix::api::models
