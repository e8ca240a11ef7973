/*
 * Checks the API client's error layer through its printed text: URL encoding, HTTP status phrases
 * and the error range, the display and debug forms of each Error alternative, and how a raw
 * response body becomes a per-operation error entity. Each test builds a table of inputs and
 * expected texts and checks every row in one loop, so a new case is one more row. The entity test
 * runs one body table against eight entity types, which choose the same variant except for an
 * empty array.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/apis/default_api.h"
#include "api/apis/error.h"
#include "api/apis/error_entity.h"
#include "api/apis/http_status.h"
#include "api/apis/urlencode.h"

namespace solvantrix::api::apis {
namespace {

// Letters, digits and `*-._` pass through, a space becomes `+`, and every other byte, including
// `~`, NUL and bytes of 0x80 and above, becomes `%` plus two upper-case hex digits, so `dm-1::ctx`
// gives `dm-1%3A%3Actx`.
TEST(Urlencode, EncodesEveryByteButTheUnreservedOnes) {
  // The NUL row gives its view an explicit length of three, because a plain literal would end at
  // the embedded NUL.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a b/c", "a+b%2Fc"},
      {"*-._", "*-._"},
      {"~", "%7E"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09", "AZaz09"},
      {"+%:?#&=", "%2B%25%3A%3F%23%26%3D"},
      {"", ""},
      {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"dm-1::ctx", "dm-1%3A%3Actx"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(urlencode(text), expected) << text;
}

// to_string puts the code before its reason phrase and uses `<unknown status code>` for codes
// without one, such as 399, 599 and 600; is_error holds at 400 and 599 and fails at 399 and 600.
TEST(HttpStatusText, ReasonPhrases) {
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {404, "404 Not Found"}, {200, "200 OK"},
      {429, "429 Too Many Requests"}, {500, "500 Internal Server Error"},
      {418, "418 I'm a teapot"}, {599, "599 <unknown status code>"},
      {600, "600 <unknown status code>"}, {399, "399 <unknown status code>"},
      {100, "100 Continue"}, {511, "511 Network Authentication Required"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(HttpStatus{code}.to_string(), expected);
  // The debug form is the bare number with no phrase.
  EXPECT_EQ(debug_text(HttpStatus{404}), "404");
  EXPECT_TRUE(HttpStatus{400}.is_error());
  EXPECT_TRUE(HttpStatus{599}.is_error());
  EXPECT_FALSE(HttpStatus{399}.is_error());
  EXPECT_FALSE(HttpStatus{600}.is_error());
}

using SealError = Error<DomainSealCapsuleError>;

// Each alternative prints a fixed prefix naming its source and then its own text; a response shows
// only its status line, so the body `x` in the 599 row never appears, and a json error appends its
// line and column.
TEST(ClientError, DisplayTexts) {
  const std::vector<std::pair<SealError, std::string_view>> cases = {
      {SealError{ResponseContent<DomainSealCapsuleError>{HttpStatus{404}, "", std::nullopt}},
       "error in response: status code 404 Not Found"},
      {SealError{ResponseContent<DomainSealCapsuleError>{HttpStatus{599}, "x", std::nullopt}},
       "error in response: status code 599 <unknown status code>"},
      {SealError{json::Error{"missing field `id`", 1, 2}}, "error in json: missing field `id` at line 1 column 2"},
      {SealError{HttpError{HttpErrorKind::Timeout, "after 5 ms"}}, "error in libcurl: request timed out: after 5 ms"},
      {SealError{HttpError{HttpErrorKind::Builder, "invalid URL: no host"}},
       "error in libcurl: builder error: invalid URL: no host"},
      {SealError{IoError{"disk"}}, "error in IO: disk"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.to_string(), expected);
}

// An absent entity prints `None` and a decoded one prints `Some(...)` around variant and model;
// strings are quoted with inner quotes and newlines escaped.
TEST(ClientError, DebugForms) {
  const std::vector<std::pair<SealError, std::string_view>> cases = {
      {SealError{ResponseContent<DomainSealCapsuleError>{HttpStatus{404}, "", std::nullopt}},
       R"(ResponseError(ResponseContent { status: 404, content: "", entity: None }))"},
      {SealError{ResponseContent<DomainSealCapsuleError>{
           HttpStatus{401}, "{\"message\":\"no\"}\n",
           DomainSealCapsuleError{Status401{{models::UnauthorizedError{"no"}}}}}},
       R"(ResponseError(ResponseContent { status: 401, content: "{\"message\":\"no\"}\n", )"
       R"(entity: Some(Status401(UnauthorizedError { message: "no" })) }))"},
      {SealError{json::Error{"expected value", 1, 1}},
       R"(Json(JsonError { message: "expected value", line: 1, column: 1 }))"},
      {SealError{HttpError{HttpErrorKind::Connect, "refused \"x\""}},
       R"(Http(HttpError { kind: Connect, message: "refused \"x\"" }))"},
      {SealError{IoError{"disk"}}, R"(Io(IoError { message: "disk" }))"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(debug_text(error), expected);
}

// Only an HttpError of kind Timeout counts, so a 408 response does not; response() and
// http_error() return the held alternative or nullptr.
TEST(ClientError, TimeoutIsRecognisable) {
  const SealError timeout{HttpError{HttpErrorKind::Timeout, ""}};
  const SealError refused{HttpError{HttpErrorKind::Connect, ""}};
  const SealError json_failure{json::Error{"x", 1, 1}};
  EXPECT_TRUE(timeout.is_timeout());
  EXPECT_FALSE(refused.is_timeout());
  EXPECT_FALSE(json_failure.is_timeout());
  const SealError response{ResponseContent<DomainSealCapsuleError>{HttpStatus{408}, "", std::nullopt}};
  EXPECT_FALSE(response.is_timeout());
  ASSERT_NE(response.response(), nullptr);
  EXPECT_EQ(response.response()->status.code, 408);
  EXPECT_EQ(response.http_error(), nullptr);
}

// The debug form of the entity that `body` decodes to, or "no entity".
template <class Entity>
std::string entity_of(std::string_view body) {
  // Undecodable bodies become a fixed text rather than an empty string, which would be confused
  // with the blank other_entity column.
  std::optional<Entity> entity = decode_error_entity<Entity>(body);
  return entity ? debug_text(*entity) : "no entity";
}

// Variants are tried in order on the body's shape: an object with string `field` and `message` is
// Status400, any other object with a string `message` is Status401, and arrays of two, one or
// three strings map to Status400, Status401 and Status404. Anything else that parses stays
// UnknownValue.
TEST(ErrorEntity, VariantFollowsTheBodyShape) {
  struct Case {
    std::string_view body;
    std::string_view log_entity;    // DomainAddAccessLogEntryError
    // Empty means the row expects the same text as log_entity.
    std::string_view other_entity;  // every other entity
  };
  // A non-string or repeated `message` keeps the object as UnknownValue, keys sorted and the last
  // duplicate winning, though a repeated unknown member still allows Status401. Empty, HTML,
  // trailing or unclosed bodies give no entity.
  const std::vector<Case> cases = {
      {R"({"field":"name","message":"bad"})", R"(Status400(InvalidRequestError { field: "name", message: "bad" }))", ""},
      {R"({"traceID":"t","message":"m"})", R"(Status401(UnauthorizedError { message: "m" }))", ""},
      {R"({"resourceType":"capsule","identifier":"x","message":"gone"})", R"(Status401(UnauthorizedError { message: "gone" }))", ""},
      {R"({"field":null,"message":"m"})", R"(Status401(UnauthorizedError { message: "m" }))", ""},
      {R"({"message":"m","other":[1,{"x":null}],"other":2})", R"(Status401(UnauthorizedError { message: "m" }))", ""},
      {R"(["f","m"])", R"(Status400(InvalidRequestError { field: "f", message: "m" }))", ""},
      {R"(["m"])", R"(Status401(UnauthorizedError { message: "m" }))", ""},
      {R"(["capsule","x","gone"])",
       R"(Status404(ResourceNotFoundError { resource_type: "capsule", identifier: "x", message: "gone" }))", ""},
      {"[]", "Status403", "UnknownValue(Array [])"},
      {" [ ] \n", "Status403", "UnknownValue(Array [])"},
      {R"(["a","b","c","d"])", R"(UnknownValue(Array [String("a"), String("b"), String("c"), String("d")]))", ""},
      {R"([1])", "UnknownValue(Array [Number(1)])", ""},
      {R"({"message":5})", R"(UnknownValue(Object {"message": Number(5)}))", ""},
      {R"({"message":"a","message":"b"})", R"(UnknownValue(Object {"message": String("b")}))", ""},
      {R"({"z":true,"a":[null,-2,1.5,false]})",
       R"(UnknownValue(Object {"a": Array [Null, Number(-2), Number(1.5), Bool(false)], "z": Bool(true)}))", ""},
      {R"({})", "UnknownValue(Object {})", ""},
      {R"("text \"q\"")", R"(UnknownValue(String("text \"q\"")))", ""},
      {"18446744073709551615", "UnknownValue(Number(18446744073709551615))", ""},
      {"true", "UnknownValue(Bool(true))", ""},
      {"false", "UnknownValue(Bool(false))", ""},
      {"null", "UnknownValue(Null)", ""},
      {"", "no entity", ""},
      {"<html>bad gateway</html>", "no entity", ""},
      {R"({"message":"m"} trailing)", "no entity", ""},
      {R"({"message":"m")", "no entity", ""},
      {R"({"message":"say \"hi\""})", R"(Status401(UnauthorizedError { message: "say \"hi\"" }))", ""},
  };
  for (const Case& c : cases) {
    const std::string_view other = c.other_entity.empty() ? c.log_entity : c.other_entity;
    EXPECT_EQ(entity_of<DomainAddAccessLogEntryError>(c.body), c.log_entity) << c.body;
    EXPECT_EQ(entity_of<DomainSealCapsuleError>(c.body), other) << c.body;
    EXPECT_EQ(entity_of<DomainDataTaggingHookInvokeError>(c.body), other) << c.body;
    EXPECT_EQ(entity_of<DomainCreatePeerDomainError>(c.body), other) << c.body;
    EXPECT_EQ(entity_of<DomainGetPeerError>(c.body), other) << c.body;
    EXPECT_EQ(entity_of<DomainAuthenticateError>(c.body), other) << c.body;
    EXPECT_EQ(entity_of<DomainCreateCapsuleError>(c.body), other) << c.body;
    EXPECT_EQ(entity_of<DomainOpenCapsuleError>(c.body), other) << c.body;
  }
}

// Only DomainAddAccessLogEntryError maps an empty array to Status403. A conflict-shaped body still
// decodes as Status401, so these variants are built directly to check their printing.
TEST(ErrorEntity, LaterVariantsAreNeverChosenButPrintTheirBodies) {
  // Status409, Status429 and DefaultResponse accept only what an earlier variant takes first.
  EXPECT_EQ(entity_of<DomainCreatePeerDomainError>(R"({"resourceType":"d","identifier":"i","message":"dup"})"),
            R"(Status401(UnauthorizedError { message: "dup" }))");
  EXPECT_EQ(debug_text(DomainCreatePeerDomainError{Status409{{models::ConflictError{"d", "i", "dup"}}}}),
            R"(Status409(ConflictError { resource_type: "d", identifier: "i", message: "dup" }))");
  EXPECT_EQ(debug_text(DomainSealCapsuleError{Status429{{models::ResourceExhaustedError{"r", "i", "m"}}}}),
            R"(Status429(ResourceExhaustedError { resource_type: "r", identifier: "i", message: "m" }))");
  EXPECT_EQ(debug_text(DomainSealCapsuleError{DefaultResponse{{models::Error{"t", "m"}}}}),
            R"(DefaultResponse(Error { trace_id: "t", message: "m" }))");
}

}  // namespace
}  // namespace solvantrix::api::apis
