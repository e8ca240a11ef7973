#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The parse events of one YAML document, as the YAML parser reports them,
// and the texts of the reader's failures.
namespace solvantrix::opawasm::builtins::impls::yaml::internal {

enum class EventKind { kNull, kScalar, kAlias, kSequenceStart, kSequenceEnd, kMappingStart, kMappingEnd };

// At most this many sequences and mappings may be open at once.
inline constexpr int kMaxDepth = 128;

inline constexpr std::size_t kNoEvent = std::numeric_limits<std::size_t>::max();

struct Event {
  EventKind kind = EventKind::kNull;
  // Byte offset of the node (its properties included) in the text.
  std::size_t offset = 0;
  // Scalars and collection starts: "?" for an untagged plain node, "!" for
  // an untagged quoted or block scalar, else the resolved tag.
  std::string tag;
  // Scalars: the value; nulls: the text as written ("~", "null", or empty).
  std::string value;
  // Aliases: the index of the anchored node's first event.
  std::size_t target = kNoEvent;

  [[nodiscard]] static Event make(EventKind kind, std::size_t offset = 0, std::string tag = {}, std::string value = {}) {
    Event event;
    event.kind = kind;
    event.offset = offset;
    event.tag = std::move(tag);
    event.value = std::move(value);
    return event;
  }
};

// Where a node sits in its document: mapping keys and sequence indexes,
// written "a.b[0].c".
class Path {
 public:
  void push_key(std::string key) { segments_.emplace_back(std::move(key)); }
  void push_index(std::size_t index) { segments_.emplace_back(index); }
  void pop() { segments_.pop_back(); }
  [[nodiscard]] std::string to_string() const;

 private:
  std::vector<std::variant<std::string, std::size_t>> segments_;
};

struct Document {
  std::string_view text;
  std::vector<Event> events;
  // For the first event of each node, the index just after the node.
  std::vector<std::size_t> next;
  // Whether a second document starts after this one.
  bool more_documents = false;
};

// The message of a failure at the node at `offset`: the location and ": "
// in front when the node is inside a collection, " at line L column C"
// after it unless the node starts the text.
[[nodiscard]] std::string node_error(std::string_view text, std::size_t offset, const Path& path,
                                     std::string_view message);

// Parses the first document of `text` (an empty stream is one document
// holding a null). Fails with the syntax error, "unknown anchor" or
// "recursion limit exceeded" (with their positions) as full messages.
[[nodiscard]] std::expected<Document, std::string> load_document(std::string_view text);

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
