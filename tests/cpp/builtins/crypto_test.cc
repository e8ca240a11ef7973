/*
 * Checks the digest and HMAC builtins against known hex outputs, the role of each HMAC argument,
 * keys around each hash's block size, the shape of every result, and how the adapter refuses wrong
 * argument types and counts. Each case runs through the shared call_builtin helper on a fresh
 * context. Its outcome is compared as one text, so results and error messages sit in the same
 * table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

// One builtin call: its registered name, its argument JSON texts in order, and the outcome it must
// give.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string expected;  // result JSON text, or "error: " + message
};

// Adds the quotes without escaping anything, so the text must hold no quote or backslash to stay
// valid JSON.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The printed arguments show which table row failed, since one test holds many calls.
    EXPECT_EQ(outcome(call_builtin(c.name, c.args)), c.expected) << c.name << " " << ::testing::PrintToString(c.args);
  }
}

TEST(CryptoDigest, KnownDigests) {
  // Every digest comes back as a JSON string of lower-case hex digits, not as raw bytes.
  run_cases({
      {"crypto.md5", {R"("")"}, R"("d41d8cd98f00b204e9800998ecf8427e")"},
      {"crypto.md5", {R"("abc")"}, R"("900150983cd24fb0d6963f7d28e17f72")"},
      {"crypto.sha1", {R"("")"}, R"("da39a3ee5e6b4b0d3255bfef95601890afd80709")"},
      {"crypto.sha1", {R"("abc")"}, R"("a9993e364706816aba3e25717850c26c9cd0d89d")"},
      {"crypto.sha256", {R"("")"}, R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      {"crypto.sha256", {R"("abc")"}, R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")"},
      // Non-ASCII text is hashed as its UTF-8 bytes (C3 A9).
      {"crypto.md5", {R"("é")"}, R"("66ddcd97cfdeabb2f6fb8a999b4bc76f")"},
      {"crypto.sha1", {R"("é")"}, R"("bf15be717ac1b080b4f1c456692825891ff5073d")"},
      {"crypto.sha256", {R"("é")"}, R"("4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c")"},
      // An escape in the JSON text is resolved before hashing.
      {"crypto.md5", {R"("\u0041")"}, R"("7fc56270e7a70fa81a5935b72eacbe29")"},
      {"crypto.sha256", {R"("\u0041")"}, R"("559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd")"},
  });
}

TEST(CryptoHmac, KnownTags) {
  const std::string jefe_message = R"("what do ya want for nothing?")";
  // Each tag is a JSON string of lower-case hex, the same length as the plain digest of the same
  // hash.
  run_cases({
      {"crypto.hmac.md5", {jefe_message, R"("Jefe")"}, R"("750c783e6ab0b503eaa86e310a5db738")"},
      {"crypto.hmac.sha1", {jefe_message, R"("Jefe")"}, R"("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")"},
      {"crypto.hmac.sha256",
       {jefe_message, R"("Jefe")"},
       R"("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")"},
      {"crypto.hmac.sha512",
       {jefe_message, R"("Jefe")"},
       R"("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737")"},
      // Empty message and empty key are both valid.
      {"crypto.hmac.md5", {R"("")", R"("")"}, R"("74e6f7298a9c2d168935f58c001bad88")"},
      {"crypto.hmac.sha1", {R"("")", R"("")"}, R"("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d")"},
      {"crypto.hmac.sha256", {R"("")", R"("")"}, R"("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad")"},
      {"crypto.hmac.sha512",
       {R"("")", R"("")"},
       R"("b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47")"},
      // The first argument is the message, the second the key.
      {"crypto.hmac.sha256",
       {R"("message")", R"("key")"},
       R"("6e9ef29b75fffc5b7abae527d58fdadb2fe42e7219011976917343065f58ed4a")"},
      {"crypto.hmac.sha256",
       {R"("key")", R"("message")"},
       R"("f06c9ac261ffeaf084c543ae31d97f6141dc6b3740831b392d5d0896f144bc36")"},
      // Key and message are UTF-8 bytes, not decoded from hex or base64.
      {"crypto.hmac.sha256",
       {R"("é")", R"("k\u00e9")"},
       R"("74607c5af392d4ddae453caada1349ee30097e3eda92bbde011afc1b6b79eff8")"},
  });
}

// Keys longer than the hash's block size are replaced by their hash; keys
// of exactly the block size are used as they are.
TEST(CryptoHmac, KeysAroundTheBlockSize) {
  // Builds a key of n ASCII 'k' bytes. MD5, SHA-1 and SHA-256 have a 64-byte block and SHA-512 a
  // 128-byte block, so the 64/65 and 128/129 pairs fall on either side of the point where a key is
  // hashed first.
  const auto key = [](std::size_t n) { return quoted(std::string(n, 'k')); };
  const std::string m = R"("m")";
  run_cases({
      {"crypto.hmac.md5", {m, key(64)}, R"("6411ef0a1a2b26701e4eac25e07d2702")"},
      {"crypto.hmac.md5", {m, key(65)}, R"("1a547248725093971d8a83cf0a82ad0a")"},
      {"crypto.hmac.sha1", {m, key(64)}, R"("d52b5b30393c20f423870bb6d0ad622b02848ca9")"},
      {"crypto.hmac.sha1", {m, key(65)}, R"("d7ab367121230c7e073a785f02c779c915e96d01")"},
      {"crypto.hmac.sha256", {m, key(64)}, R"("3b7a8d453e76edb519238a515105a57508d0f169f480ebeee120a9e7803289fa")"},
      {"crypto.hmac.sha256", {m, key(65)}, R"("c2d7d4c2256ddb097409ec0c67e1d58fa1a007fc6932cac0d892a525d08af7cc")"},
      {"crypto.hmac.sha512",
       {m, key(65)},
       R"("004646c6234e37d4677ef416a14488e43eb08e3733d4bc71d39084fcac3b3564892ef9eb8870c2834caadf62b660035904c707aca855e50e87c94cf0f233d129")"},
      {"crypto.hmac.sha512",
       {m, key(128)},
       R"("9592ecd80ce4ede3e27656eda4ba50730bb9f3220571039ccd3970f290c3aed45ae9ec0522d64471f8628a1a57e686d758a1881724e54a67a9f8868d425caa02")"},
      {"crypto.hmac.sha512",
       {m, key(129)},
       R"("1a960aeb80731a01e1b88da7d4379138aed9e5778f86ca8d9b1fce9d1f5dea33ac12e8ff60126388cbbd55eae65f426e0aa2a3bbda1a5fc589f61c00a21fbc98")"},
  });
}

TEST(CryptoDigest, ResultsAreLowerCaseOfFixedLength) {
  // Hex length for each builtin is two digits per digest byte; for example, the 32 bytes of
  // SHA-256 give 64 digits.
  const std::vector<std::pair<std::string, std::size_t>> lengths = {
      {"crypto.md5", 32}, {"crypto.sha1", 40}, {"crypto.sha256", 64},
      {"crypto.hmac.md5", 32}, {"crypto.hmac.sha1", 40}, {"crypto.hmac.sha256", 64}, {"crypto.hmac.sha512", 128}};
  for (const auto& [name, length] : lengths) {
    // HMAC builtins get a fixed key as their second argument; plain digests take the text alone.
    const bool keyed = name.starts_with("crypto.hmac.");
    // One text is empty and one holds a newline and a non-ASCII escape, which shows that the
    // result length does not depend on the input.
    for (const std::string& text : {std::string(R"("")"), std::string(R"("some \n text \u00ff")")}) {
      std::vector<std::string> args{text};
      if (keyed) args.push_back(R"("secret")");
      Result<std::string> r = call_builtin(name, args);
      ASSERT_TRUE(r) << name << ": " << r.error().full_text();
      // The two extra characters are the quotes of the JSON string.
      ASSERT_EQ(r->size(), length + 2) << name;
      // The search starts just after the opening quote, so the first non-hex character must be the
      // closing quote; for SHA-256 that is index 65 of 66.
      EXPECT_EQ(r->find_first_not_of("0123456789abcdef", 1), length + 1) << name << " " << *r;
    }
  }
}

TEST(CryptoDigest, NonStringArgumentsFailInTheAdapter) {
  std::vector<Case> cases;
  // Covers every JSON kind other than a string, including an array that holds a string.
  for (const std::string bad : {"1", "true", "null", "[]", "{}", R"(["a"])"}) {
    cases.push_back({"crypto.sha256", {bad}, "error: failed to convert first argument"});
    cases.push_back({"crypto.hmac.sha1", {bad, R"("k")"}, "error: failed to convert first argument"});
    // Here the message converts, so the error names the key argument instead.
    cases.push_back({"crypto.hmac.sha512", {R"("m")", bad}, "error: failed to convert second argument"});
  }
  // The first argument that does not decode is the one reported.
  cases.push_back({"crypto.hmac.md5", {"1", "2"}, "error: failed to convert first argument"});
  // Wrong argument counts fail with one message, whatever the arguments hold.
  cases.push_back({"crypto.md5", {}, "error: invalid arguments"});
  cases.push_back({"crypto.md5", {R"("a")", R"("b")"}, "error: invalid arguments"});
  cases.push_back({"crypto.hmac.sha256", {R"("a")"}, "error: invalid arguments"});
  run_cases(cases);
}

}  // namespace
}  // namespace solvantrix::opawasm
