// End-to-end example: protect a small table with a key the domain service
// issues, write a capsule bundle, then open it again and read it back under
// the read policy the service hands out.
//
//   end_to_end <domain id> <bundle path>
//   end_to_end --compile-policy <policy.wat> <policy.wasm>
//
// Reads SOLVANTRIX_API_URL (the service, without "/v1") and
// SOLVANTRIX_API_KEY from the environment. The second form compiles a read
// policy written in the WebAssembly text format, for the service's
// administrator to install.

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "api/apis/default_api.h"
#include "capsule/aead.h"
#include "capsule/bundle.h"
#include "capsule/capsule.h"
#include "common/base64.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"

namespace {

using namespace solvantrix;

// Writes the message, prefixed with the program name, to standard error and ends the process with
// status 1, so every check below can call it without returning anything.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "end_to_end: " << what << "\n";
  std::exit(1);
}

capsule::Bytes to_bytes(std::string_view text) { return capsule::Bytes(text.begin(), text.end()); }

// The service sends the data key base64-encoded and wrapped in a serialized ciphertext. This
// decodes the base64, parses the wrapper, and returns the wrapper's ciphertext field as the secret
// key bytes. A failure at either step ends the program.
capsule::SecretBytes data_key_from_wrapper(const std::string& wrapper_base64) {
  auto wrapper = base64::decode(wrapper_base64);
  if (!wrapper) fail("the service's data key is not base64");
  auto key = capsule::deserialize_ciphertext(*wrapper);
  if (!key) fail("the service's data key wrapper: " + key.error());
  return std::move(key->ciphertext);
}

// Builds a string-typed tag with source "example". Fields not set here keep their default values.
capsule::CapsuleTag tag(std::string name, std::string value) {
  capsule::CapsuleTag t;
  t.name = std::move(name);
  t.tag_type = capsule::TagType::Str;
  t.value = std::move(value);
  t.source = "example";
  return t;
}

capsule::DataElement cell(std::string_view text, std::vector<capsule::SpanTag> spans = {}) {
  return capsule::DataElement{to_bytes(text), std::move(spans)};
}

capsule::SpanTag span(std::string name, std::uint64_t start, std::uint64_t end) {
  return capsule::SpanTag{tag(std::move(name), ""), start, end};
}

// The decision the read policy gives for a span carrying `tags`.
std::string decide(opawasm::Policy& policy, opawasm::engine::Store& store, std::span<const capsule::SpanTag> tags) {
  // Maps each tag name to its value. If a cell carries two span tags with the same name, the later
  // one overwrites the earlier. Identity and read parameters are sent as empty objects.
  nlohmann::json tag_object = nlohmann::json::object();
  for (const capsule::SpanTag& t : tags) tag_object[t.tag.name] = t.tag.value;
  const nlohmann::json request = nlohmann::json::array(
      {{{"domainIdentity", nlohmann::json::object()}, {"readParameters", nlohmann::json::object()}, {"tags", tag_object}}});
  opawasm::Result<nlohmann::json> result = policy.evaluate(store, "solvantrix/result", request);
  if (!result) fail("evaluating the read policy: " + result.error().full_text());
  // The decisions list is the first "result" entry of the first result. An empty list counts as
  // "NoMatch"; otherwise only the first decision is used and any others are ignored.
  const nlohmann::json& decisions = (*result)[0]["result"][0];
  return decisions.empty() ? "NoMatch" : decisions[0].get<std::string>();
}

// Reads the whole text file, fails if it cannot be read, and writes the compiled module in binary
// mode so its bytes are not translated.
int compile_policy(const char* text_path, const char* binary_path) {
  std::ifstream in(text_path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) fail(std::string("cannot read ") + text_path);
  opawasm::engine::Outcome<std::string> binary = opawasm::engine::text_to_binary(text.str());
  if (!binary) fail("compiling the read policy: " + binary.error().message);
  std::ofstream out(binary_path, std::ios::binary);
  out << *binary;
  if (!out) fail(std::string("cannot write ") + binary_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The compile form needs exactly four arguments and runs before the environment is read, so it
  // needs no service.
  if (argc == 4 && std::string_view(argv[1]) == "--compile-policy") return compile_policy(argv[2], argv[3]);
  if (argc != 3) fail("usage: end_to_end <domain id> <bundle path>");
  const std::string domain_id = argv[1];
  const std::string bundle_path = argv[2];
  const char* url = std::getenv("SOLVANTRIX_API_URL");
  const char* api_key = std::getenv("SOLVANTRIX_API_KEY");
  if (url == nullptr || api_key == nullptr) fail("set SOLVANTRIX_API_URL and SOLVANTRIX_API_KEY");

  // The base URL gets "/v1" appended. The API key authenticates only the first call; once the
  // bearer token is set, the calls below rely on it.
  api::apis::Configuration config{std::string(url) + "/v1", std::nullopt, api::apis::HttpClient(), std::nullopt,
                                  std::nullopt, "None", api::apis::ApiKey{std::nullopt, api_key}};
  // Every service call below gets this 15-second limit; domain_authenticate is passed none.
  const api::apis::CallOptions limit{.time_limit = std::chrono::seconds(15)};

  auto token = api::apis::domain_authenticate(config, domain_id, {api_key}, std::nullopt, std::nullopt);
  if (!token) fail("authenticating: " + token.error().to_string());
  config.bearer_access_token = token->token;
  std::cout << "authenticated with domain " << domain_id << "\n";

  // Write: a data key from the service, a capsule sealed with it, the seal
  // registered, the bundle written to a file.
  const std::string write_context = domain_id + "::default";
  // Creates a capsule under the write context "<domain>::default". The reply carries the capsule
  // id, the create token, the encrypted data key stored in the header, the key-encryption key id
  // and the wrapped data key used for sealing.
  auto created = api::apis::domain_create_capsule(config, domain_id, write_context, nlohmann::json::object(), limit);
  if (!created) fail("creating a capsule: " + created.error().to_string());
  auto encrypted_dek = base64::decode(created->encrypted_data_key);
  if (!encrypted_dek) fail("the encrypted data key is not base64");

  // The email column carries a capsule-level tag pii=email. Only the cells' span tags are later
  // passed to the read policy; this column tag is not.
  std::vector<capsule::Column> columns = {{"name", {}, false}, {"email", {tag("pii", "email")}, false},
                                          {"note", {}, false}};
  std::vector<std::vector<capsule::DataElement>> rows = {
      {cell("Ada Lovelace"), cell("ada@example.org", {span("pii", 0, 15)}), cell("public figure", {span("public", 0, 13)})},
      {cell("Charles Babbage"), cell("charles@example.org", {span("pii", 0, 19)}),
       cell("key: 42", {span("token", 5, 7)})},
  };
  capsule::Capsule plain = capsule::Capsule::create(
      *encrypted_dek, static_cast<std::uint64_t>(created->key_encryption_key_id), domain_id, created->id, columns,
      rows, {});
  // A fresh random 12-byte nonce is drawn for each seal. RAND_bytes returns 1 only on success, and
  // any other result ends the program rather than sealing with the all-zero array.
  std::array<std::uint8_t, 12> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) fail("no randomness for the nonce");
  capsule::Result<capsule::SealedCapsule> sealed = plain.seal(data_key_from_wrapper(created->data_key), nonce);
  if (!sealed) fail("sealing: " + sealed.error().display());

  api::models::CapsuleSealRequest seal_request;
  // Registering the seal reports the sealed length and the create token from the create step,
  // along with one capsule tag.
  seal_request.size = static_cast<std::int64_t>(sealed->len());
  seal_request.create_token = created->create_token;
  seal_request.capsule_tags.push_back({"department", "research", api::models::TagTypeField::String, "example", {}});
  auto registered = api::apis::domain_seal_capsule(config, domain_id, created->id, seal_request, limit);
  if (!registered) fail("registering the seal: " + api::apis::debug_text(registered.error()));

  capsule::CapsuleBundle bundle = capsule::CapsuleBundle::create(domain_id);
  bundle.add_capsule(std::move(*sealed));
  // Returns the number of bytes written, which the next line prints.
  capsule::Result<std::uint64_t> written = bundle.export_to_file(bundle_path);
  if (!written) fail("writing the bundle: " + written.error().display());
  std::cout << "wrote capsule " << created->id << " to " << bundle_path << " (" << *written << " bytes)\n";

  // Read: import the bundle, open its capsule through the service, unseal it
  // and apply the read policy to every span.
  capsule::Result<capsule::CapsuleBundle> imported = capsule::CapsuleBundle::import_from_file(bundle_path);
  if (!imported) fail("reading the bundle: " + imported.error().display());
  // Each capsule in the imported bundle is opened on its own. Its header's encrypted data key and
  // key id are sent to the service under the read context "default". The reply supplies the
  // decryption key wrapper, the open token, the read policy and the capsule tags.
  for (const capsule::SealedCapsule& sealed_capsule : imported->body) {
    api::models::CapsuleOpenRequest open_request{
        base64::encode(sealed_capsule.header.encrypted_dek), static_cast<std::int64_t>(sealed_capsule.header.key_id)};
    auto opened = api::apis::domain_open_capsule(config, domain_id, sealed_capsule.header.capsule_id, "default",
                                                 open_request, limit);
    if (!opened) fail("opening the capsule: " + opened.error().to_string());
    capsule::Result<capsule::Capsule> capsule =
        sealed_capsule.unseal(data_key_from_wrapper(opened->decryption_key), opened->open_token, false);
    if (!capsule) fail("unsealing: " + capsule.error().display());

    // The read policy arrives as a base64 WebAssembly module, and an empty module is treated as
    // missing. The runtime and the policy are created against this store, and decide passes both
    // back in, so the store must outlive the policy.
    auto policy_bytes = base64::decode(opened->read_context_configuration.policy_assembly);
    if (!policy_bytes || policy_bytes->empty()) fail("the service sent no read policy");
    auto module = opawasm::engine::Module::compile(std::string(policy_bytes->begin(), policy_bytes->end()));
    if (!module) fail("loading the read policy: " + module.error().message);
    auto store = std::make_unique<opawasm::engine::Store>();
    opawasm::Result<opawasm::Runtime> runtime = opawasm::Runtime::create(*store, *module);
    if (!runtime) fail("loading the read policy: " + runtime.error().full_text());
    opawasm::Result<opawasm::Policy> policy = std::move(*runtime).without_data(*store);
    if (!policy) fail("loading the read policy: " + policy.error().full_text());

    std::cout << "capsule " << sealed_capsule.header.capsule_id << ", capsule tags:";
    for (const api::models::Tag& t : opened->capsule_tags) std::cout << " " << t.name << "=" << t.value;
    std::cout << "\n";
    // For each row, a cell with no span tags skips the policy and prints as is. "Redact" replaces
    // the cell's text. "DenyRecord" or "DenyCapsule" replaces the whole row with a marker, even
    // though the remaining cells are still evaluated. Any other decision keeps the text.
    for (const auto& row : capsule->body.rows) {
      std::string line;
      bool denied = false;
      for (const capsule::DataElement& element : row) {
        std::string text(element.data.begin(), element.data.end());
        const std::string decision = element.tags.empty() ? "NoMatch" : decide(*policy, *store, element.tags);
        if (decision == "DenyRecord" || decision == "DenyCapsule") denied = true;
        if (decision == "Redact") text = "{redacted}";
        line += (line.empty() ? "" : " | ") + text;
      }
      std::cout << "  " << (denied ? "(record denied)" : line) << "\n";
    }
  }
  return 0;
}
