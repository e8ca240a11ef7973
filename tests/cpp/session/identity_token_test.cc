/*
 * Tests decoding of domain identity tokens and checking of their validity window. Each token is a
 * base64 CBOR map built from a list of steps, one per field, so a test can drop, repeat, add or
 * replace fields before encoding. `decode_identity_token` turns the text into a
 * `DomainIdentityToken` or nothing. `token_window_contains` then checks a clock instant against
 * the token's `NotValidBefore` and `NotValidAfter` seconds.
 */
#include "session/identity_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "capsule/cbor_writer.h"
#include "common/base64.h"

namespace solvantrix::session {
namespace {

using capsule::Bytes;
using capsule::CborWriter;

// A token map with each field written by one step; a test leaves steps out,
// repeats them or adds others.
using Step = std::function<void(CborWriter&, Bytes&)>;

// The writer appends straight to its buffer, so a map head can go in between.
void map_header(Bytes& out, std::uint8_t count) { out.push_back(static_cast<std::uint8_t>(0xA0 | count)); }

// Pairs a text key with a value writer; both go to the same buffer, so the map entry is the key
// followed by whatever the value step appends.
Step text_key(std::string key, std::function<void(CborWriter&, Bytes&)> value) {
  return [key = std::move(key), value = std::move(value)](CborWriter& w, Bytes& out) {
    w.text_string(key);
    value(w, out);
  };
}

// Builds the seven fields a valid token needs; `token_text` sizes the map head from this list, so
// removing or adding a step keeps the head count right.
std::vector<Step> standard_fields(std::int64_t not_before, std::int64_t not_after) {
  const auto bytes = [](CborWriter& w, Bytes&) { w.byte_string(Bytes{1, 2, 3}); };
  return {
      text_key("AEAD",
               [](CborWriter& w, Bytes& out) {
                 // The AEAD value is a three-element array whose first number, 7, is what the
                 // first test expects as `aead_major`.
                 w.array_header(3);
                 w.unsigned_integer(7);
                 w.unsigned_integer(2);
                 // The third element is a one-entry map written directly into the buffer; the
                 // validity test shows that swapping it for an integer makes the token rejected.
                 map_header(out, 1);
                 w.text_string("k");
                 w.unsigned_integer(1);
               }),
      text_key("Encrypted", bytes),
      text_key("KeyID",
               [](CborWriter& w, Bytes&) {
                 // An array of byte values is accepted for byte strings.
                 w.array_header(2);
                 w.unsigned_integer(9);
                 w.unsigned_integer(255);
               }),
      text_key("Nonce", bytes),
      text_key("NotValidAfter", [=](CborWriter& w, Bytes&) { w.signed_integer(not_after); }),
      text_key("NotValidBefore", [=](CborWriter& w, Bytes&) { w.signed_integer(not_before); }),
      text_key("DomainID", [](CborWriter& w, Bytes&) { w.text_string("dm-AAAAAAAAAAA"); }),
  };
}

// The head counts the steps, so a repeated DomainID yields an eight-entry map with a duplicate key
// rather than a malformed one.
std::string token_text(const std::vector<Step>& steps, Bytes trailing = {}) {
  Bytes out;
  CborWriter writer(out);
  map_header(out, static_cast<std::uint8_t>(steps.size()));
  for (const Step& step : steps) step(writer, out);
  // Bytes appended after the map are not part of it; the validity cases expect a decoder to accept
  // the token despite them.
  out.insert(out.end(), trailing.begin(), trailing.end());
  return base64::encode(out);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token counts as valid only if it decodes and its window holds the clock at call time, which is
// read after `now` in the tests.
bool valid(const std::string& text) {
  std::optional<DomainIdentityToken> token = decode_identity_token(text);
  return token && token_window_contains(*token, std::chrono::system_clock::now());
}

TEST(IdentityTokenTest, DecodesTheFieldsAndItsWindow) {
  const std::int64_t now = now_seconds();
  std::optional<DomainIdentityToken> token = decode_identity_token(token_text(standard_fields(now - 5, now + 60)));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->aead_major, 7);
  EXPECT_EQ(token->key_id, (Bytes{9, 255}));
  EXPECT_EQ(token->domain_id, "dm-AAAAAAAAAAA");
  EXPECT_EQ(token->not_valid_before, now - 5);
  EXPECT_TRUE(token_window_contains(*token, std::chrono::system_clock::now()));
}

TEST(IdentityTokenTest, ValidityCases) {
  const std::int64_t now = now_seconds();
  auto fields = standard_fields(now - 5, now + 60);
  auto without_nonce = fields;
  // Index 3 is Nonce, after AEAD, Encrypted and KeyID.
  without_nonce.erase(without_nonce.begin() + 3);
  auto domain_twice = fields;
  // The last standard field is DomainID, so this writes that key twice.
  domain_twice.push_back(fields.back());
  auto extra_key = fields;
  // The unknown key's value is a nested array, so the decoder has to skip a whole structure, not
  // just one item.
  extra_key.push_back(text_key("Extra", [](CborWriter& w, Bytes&) {
    w.array_header(1);
    w.text_string("skipped");
  }));
  auto aead_not_map = fields;
  aead_not_map[0] = text_key("AEAD", [](CborWriter& w, Bytes&) {
    w.array_header(3);
    w.unsigned_integer(7);
    w.unsigned_integer(2);
    w.unsigned_integer(0);
  });

  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // A start of now+2 rather than now+1 keeps the token not yet valid even if the clock ticks past
  // a second boundary before `valid` reads it.
  const Case cases[] = {
      {"window holds now", token_text(fields), true},
      {"trailing bytes ignored", token_text(fields, Bytes{0xFF, 0x00}), true},
      {"extra key skipped", token_text(extra_key), true},
      {"starts in a second", token_text(standard_fields(now + 2, now + 60)), false},
      {"ended a second ago", token_text(standard_fields(now - 60, now - 1)), false},
      {"no Nonce", token_text(without_nonce), false},
      {"DomainID twice", token_text(domain_twice), false},
      {"AEAD map is not a map", token_text(aead_not_map), false},
      {"bound beyond the calendar", token_text(standard_fields(now - 5, INT64_MAX)), false},
      {"not base64", "not a token!", false},
      {"base64 of nothing useful", "aGVsbG8=", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.text), c.valid) << c.name;
}

// Both bounds are instants, and both belong to the window: the instant of
// each bound is valid, the nearest instants outside it are not.
TEST(IdentityTokenTest, WindowIsInclusiveToTheInstantAtBothEnds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Fixed instants make every case independent of the real clock; the window spans one hour.
  constexpr std::int64_t kBefore = 1'700'000'000;
  constexpr std::int64_t kAfter = kBefore + 3600;
  std::optional<DomainIdentityToken> token = decode_identity_token(token_text(standard_fields(kBefore, kAfter)));
  ASSERT_TRUE(token);
  // Builds the instant at a whole second plus an offset, so each case sits exactly on a bound or a
  // nanosecond or second to either side.
  const auto at = [](std::int64_t second, nanoseconds offset) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        seconds(second) + offset));
  };
  struct Case {
    std::int64_t bound;
    nanoseconds offset;
    bool valid;
  };
  const Case cases[] = {
      {kBefore, -seconds(1), false}, {kBefore, -nanoseconds(1), false}, {kBefore, nanoseconds(0), true},
      {kBefore, nanoseconds(1), true}, {kBefore, seconds(1), true},
      {kAfter, -seconds(1), true},   {kAfter, -nanoseconds(1), true},   {kAfter, nanoseconds(0), true},
      {kAfter, nanoseconds(1), false}, {kAfter, seconds(1), false},
  };
  for (const Case& c : cases) {
    // The message names the bound and offset so a failing case can be told apart.
    EXPECT_EQ(token_window_contains(*token, at(c.bound, c.offset)), c.valid)
        << (c.bound == kBefore ? "NotValidBefore" : "NotValidAfter") << " " << c.offset.count() << " ns";
  }
}

}  // namespace
}  // namespace solvantrix::session
