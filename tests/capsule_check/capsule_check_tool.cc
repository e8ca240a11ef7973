// The engine's side of the bundle cross-check (check_bundle.py):
//
//   capsule_check_tool write PLAN.json OUT.bundle
//       builds the capsules that PLAN.json describes, seals each with its key
//       and nonce, exports the bundle to OUT.bundle and prints
//       {"size": ..., "created": ..., "capsule_ids": [...]}.
//   capsule_check_tool read BUNDLE KEYS.json
//       imports BUNDLE, unseals capsule i with KEYS.json[i] (hex) and prints
//       everything it read as JSON.
//
// Byte strings travel as lower-case hex; a tag is [name, type, value,
// source, [major, minor, patch]].

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capsule/bundle.h"
#include "capsule/capsule.h"
#include "capsule/common.h"

namespace {

using nlohmann::json;
using namespace solvantrix::capsule;

// Reads two hex digits per byte; an odd trailing digit is dropped and an empty text gives no
// bytes.
Bytes from_hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// High nibble first: 0xA5 becomes "a5".
std::string to_hex(BytesView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Field order follows the header comment: name, numeric type, value, source, then the three
// hook-version parts.
CapsuleTag tag_from(const json& j) {
  return CapsuleTag{j[0].get<std::string>(), static_cast<TagType>(j[1].get<int>()), j[2].get<std::string>(),
                    j[3].get<std::string>(),
                    HookVersion{j[4][0].get<std::int32_t>(), j[4][1].get<std::int32_t>(), j[4][2].get<std::int32_t>()}};
}

// Inverse of tag_from, so a tag read from a plan is printed back in the same array form.
json tag_to(const CapsuleTag& tag) {
  return json::array({tag.name, static_cast<int>(tag.tag_type), tag.value, tag.source,
                      json::array({tag.hook_version[0], tag.hook_version[1], tag.hook_version[2]})});
}

// json::parse throws on a missing or malformed file; nothing here catches it, so the tool ends
// through std::terminate.
json read_json(const char* path) {
  std::ifstream in(path);
  return json::parse(in);
}

// For each plan capsule, builds columns, rows and hook info, creates the Capsule, checks the
// nonce, seals it and adds it to the bundle. The bundle is exported only after every capsule has
// sealed.
int write_bundle(const char* plan_path, const char* out_path) {
  const json plan = read_json(plan_path);
  // The bundle's domain comes from the plan's top level; each capsule below also carries its own
  // domain_id in its header.
  CapsuleBundle bundle = CapsuleBundle::create(plan["domain_id"].get<std::string>());
  for (const json& c : plan["capsules"]) {
    std::vector<Column> columns;
    for (const json& col : c["columns"]) {
      std::vector<CapsuleTag> tags;
      for (const json& t : col["tags"]) tags.push_back(tag_from(t));
      columns.push_back(
          Column{col["name"].get<std::string>(), std::move(tags), col["skip_classification"].get<bool>()});
    }
    std::vector<std::vector<DataElement>> rows;
    for (const json& r : c["rows"]) {
      std::vector<DataElement> row;
      for (const json& cell : r) {
        std::vector<SpanTag> spans;
        for (const json& s : cell["tags"]) {
          // Each span pairs a tag with the numeric start and end positions given in the plan.
          spans.push_back(SpanTag{tag_from(s["tag"]), s["start"].get<std::uint64_t>(), s["end"].get<std::uint64_t>()});
        }
        row.push_back(DataElement{from_hex(cell["data"].get<std::string>()), std::move(spans)});
      }
      rows.push_back(std::move(row));
    }
    std::vector<HookInfo> hooks;
    for (const json& h : c["hook_info"]) hooks.push_back(HookInfo{h[0].get<std::string>(), h[1].get<std::string>()});
    const Capsule capsule =
        Capsule::create(from_hex(c["encrypted_dek"].get<std::string>()), c["key_id"].get<std::uint64_t>(),
                        c["domain_id"].get<std::string>(), c["capsule_id"].get<std::string>(), std::move(columns),
                        std::move(rows), std::move(hooks));
    // The nonce length is checked before sealing; a wrong length ends with exit code 2, the same
    // code as a usage error.
    const Bytes nonce = from_hex(c["nonce"].get<std::string>());
    if (nonce.size() != kNonceSize) {
      std::cerr << "a nonce must be 12 bytes\n";
      return 2;
    }
    // The clear key comes from the plan in hex and is moved into SecretBytes for sealing.
    Result<SealedCapsule> sealed =
        capsule.seal(SecretBytes(from_hex(c["key"].get<std::string>())), NonceView(nonce.data(), kNonceSize));
    if (!sealed) {
      std::cerr << sealed.error().display() << "\n";
      return 1;
    }
    bundle.add_capsule(std::move(*sealed));
  }
  // On success the export reports the number of bytes written, which is printed as "size".
  Result<std::uint64_t> size = bundle.export_to_file(out_path);
  if (!size) {
    std::cerr << size.error().display() << "\n";
    return 1;
  }
  // The creation time is read first because the next line consumes the bundle with std::move to
  // get its capsule ids.
  const std::int64_t created = bundle.header.created;
  std::cout << json{{"size", *size}, {"created", created}, {"capsule_ids", std::move(bundle).capsule_ids()}}.dump()
            << "\n";
  return 0;
}

// Keys are matched to capsules by position: capsule i is unsealed with keys[i]. Any failure stops
// the run with exit code 1 before anything is printed.
int read_bundle(const char* bundle_path, const char* keys_path) {
  const json keys = read_json(keys_path);
  Result<CapsuleBundle> bundle = CapsuleBundle::import_from_file(bundle_path);
  if (!bundle) {
    std::cerr << bundle.error().display() << "\n";
    return 1;
  }
  json capsules = json::array();
  for (std::size_t i = 0; i < bundle->body.size(); ++i) {
    const SealedCapsule& sealed = bundle->body[i];
    // The token text and the final false are fixed for every capsule; only the key varies.
    Result<Capsule> opened = sealed.unseal(SecretBytes(from_hex(keys[i].get<std::string>())), "token", false);
    if (!opened) {
      std::cerr << opened.error().display() << "\n";
      return 1;
    }
    const CapsuleBody& body = opened->body;
    // Capsule-wide tags, columns, rows and hooks are rebuilt into the same JSON shapes that
    // write_bundle reads.
    json capsule_tags = json::array(), columns = json::array(), rows = json::array(), hooks = json::array();
    for (const CapsuleTag& t : body.capsule_tags) capsule_tags.push_back(tag_to(t));
    for (const Column& col : body.columns) {
      json tags = json::array();
      for (const CapsuleTag& t : col.tags) tags.push_back(tag_to(t));
      columns.push_back({{"name", col.name}, {"tags", tags}, {"skip_classification", col.skip_classification}});
    }
    for (const std::vector<DataElement>& row : body.rows) {
      json cells = json::array();
      for (const DataElement& cell : row) {
        json spans = json::array();
        for (const SpanTag& s : cell.tags)
          spans.push_back({{"tag", tag_to(s.tag)}, {"start", s.start}, {"end", s.end}});
        cells.push_back({{"data", to_hex(cell.data)}, {"tags", spans}});
      }
      rows.push_back(cells);
    }
    for (const HookInfo& h : body.hook_info) hooks.push_back(json::array({h.name, h.version}));
    // Header fields come from the sealed capsule as imported, and body fields come from the
    // unsealed copy.
    capsules.push_back({{"encrypted_dek", to_hex(sealed.header.encrypted_dek)},
                        {"key_id", sealed.header.key_id},
                        {"domain_id", sealed.header.domain_id},
                        {"capsule_id", sealed.header.capsule_id},
                        {"capsule_tags", capsule_tags},
                        {"columns", columns},
                        {"rows", rows},
                        {"hook_info", hooks}});
  }
  // Printed as one JSON line on stdout, matching the write side's single-line output.
  std::cout << json{{"domain_id", bundle->header.domain_id},
                    {"created", bundle->header.created},
                    {"capsules", capsules}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace

// Exit codes are 0 on success, 1 on a capsule or bundle error, and 2 on bad arguments or a
// wrong-length nonce.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "write") return write_bundle(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "read") return read_bundle(argv[2], argv[3]);
  std::cerr << "usage: capsule_check_tool write PLAN.json OUT.bundle | read BUNDLE KEYS.json\n";
  return 2;
}
