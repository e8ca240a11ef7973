#include "opawasm/builtins/impls/yaml_events.h"

#include "common/utf8.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace solvantrix::opawasm::builtins::impls::yaml::internal {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// " at line L column C" for a byte offset: lines and columns counted from 1,
// columns in characters.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The parser reports "~", "null" and empty nodes alike, without their text;
// a mapping key needs it, so it is read back from the node's position
// (after any anchor in front of it).
std::string null_text(std::string_view text, std::size_t offset) {
  std::size_t i = std::min(offset, text.size());
  const auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_blanks();
  if (i < text.size() && text[i] == '&') {
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
    skip_blanks();
  }
  const std::string_view rest = text.substr(i);
  if (rest.starts_with('~')) return "~";
  for (const std::string_view word : {"null", "Null", "NULL"}) {
    if (rest.starts_with(word) && (rest.size() == word.size() || !is_name_char(rest[word.size()]))) {
      return std::string(word);
    }
  }
  return "";
}

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tag written among the properties (anchor, tag) of the node at
// `offset`, resolved as the parser resolves tags: "!!name" to the standard
// prefix, "!<uri>" to the uri, any other form as written. Nothing when the
// node has no tag.
std::optional<std::string> written_tag(std::string_view text, std::size_t offset) {
  std::size_t i = std::min(offset, text.size());
  for (int property = 0; property < 2; ++property) {
    while (i < text.size() && is_blank_or_break(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank_or_break(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.starts_with('&')) continue;
    if (!token.starts_with('!')) return std::nullopt;
    if (token.starts_with("!<") && token.ends_with('>')) return std::string(token.substr(2, token.size() - 3));
    if (token.starts_with("!!")) return "tag:yaml.org,2002:" + std::string(token.substr(2));
    return std::string(token);
  }
  return std::nullopt;
}

// The parser writes the escapes "\N" and "\_" of double-quoted scalars as
// the single bytes 0x85 and 0xA0 instead of encoding U+0085 and U+00A0. The
// text itself is well-formed UTF-8, so a byte that cannot start a sequence
// where one is due comes from such an escape; it is re-encoded as the code
// point of its value.
std::string repair_escapes(std::string value) {
  if (!utf8::validation_error(value)) return value;
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (const std::size_t length = utf8::sequence_length(std::string_view(value).substr(i)); length != 0) {
      out.append(value, i, length);
      i += length;
    } else {
      utf8::append(out, static_cast<unsigned char>(value[i]));
      ++i;
    }
  }
  return out;
}

class Recorder final : public YAML::EventHandler {
 public:
  Recorder(std::string_view text, std::size_t origin, std::vector<Event>& events)
      : text_(text), origin_(origin), events_(events) {}

  void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const std::size_t offset = offset_of(mark);
    add(anchor, Event::make(EventKind::kNull, offset, "?", null_text(text_, offset)));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Event event = Event::make(EventKind::kAlias, offset_of(mark));
    if (const auto found = anchors_.find(anchor); found != anchors_.end()) event.target = found->second;
    events_.push_back(std::move(event));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(anchor, Event::make(EventKind::kScalar, offset_of(mark), tag, repair_escapes(value)));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    add(anchor, Event::make(EventKind::kSequenceStart, offset_of(mark), tag));
  }
  void OnSequenceEnd() override { events_.push_back(Event::make(EventKind::kSequenceEnd)); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    add(anchor, Event::make(EventKind::kMappingStart, offset_of(mark), tag));
  }
  void OnMapEnd() override { events_.push_back(Event::make(EventKind::kMappingEnd)); }

  [[nodiscard]] std::size_t offset_of(const YAML::Mark& mark) const {
    return origin_ + static_cast<std::size_t>(std::max(mark.pos, 0));
  }

 private:
  void add(YAML::anchor_t anchor, Event event) {
    // The parser numbers anchors afresh at each definition, so a redefined
    // name gets a new number and later aliases refer to the newest node.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = events_.size();
    events_.push_back(std::move(event));
  }

  std::string_view text_;
  std::size_t origin_;
  std::vector<Event>& events_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
};

// The location of the node that would follow `count` events of a document.
Path path_after(const std::vector<Event>& events, std::size_t count) {
  struct Frame {
    bool mapping = false;
    std::size_t children = 0;
    bool awaiting_value = false;
    std::string key;
  };
  std::vector<Frame> frames;
  const auto complete = [&](std::string key) {
    if (frames.empty()) return;
    Frame& frame = frames.back();
    if (!frame.mapping) {
      ++frame.children;
    } else if (!frame.awaiting_value) {
      frame.key = std::move(key);
      frame.awaiting_value = true;
    } else {
      frame.awaiting_value = false;
      ++frame.children;
    }
  };
  for (std::size_t i = 0; i < count && i < events.size(); ++i) {
    const Event& event = events[i];
    switch (event.kind) {
      case EventKind::kNull:
      case EventKind::kScalar:
        complete(event.value);
        break;
      case EventKind::kAlias: {
        const bool scalar_target = event.target != kNoEvent && (events[event.target].kind == EventKind::kScalar ||
                                                               events[event.target].kind == EventKind::kNull);
        complete(scalar_target ? events[event.target].value : "?");
        break;
      }
      case EventKind::kSequenceStart:
      case EventKind::kMappingStart:
        frames.emplace_back();
        frames.back().mapping = event.kind == EventKind::kMappingStart;
        break;
      case EventKind::kSequenceEnd:
      case EventKind::kMappingEnd:
        if (!frames.empty()) frames.pop_back();
        complete("?");
        break;
    }
  }
  Path path;
  for (const Frame& frame : frames) {
    if (!frame.mapping) {
      path.push_index(frame.children);
    } else if (frame.awaiting_value) {
      path.push_key(frame.key);
    }
  }
  return path;
}

// The parser nests deeper than we allow before it gives up; report our own
// limit at the first collection beyond it.
std::string recursion_error(std::string_view text, const std::vector<Event>& events, std::size_t fallback) {
  int depth = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventKind kind = events[i].kind;
    if (kind == EventKind::kSequenceStart || kind == EventKind::kMappingStart) {
      if (++depth > kMaxDepth) {
        return node_error(text, events[i].offset, path_after(events, i), "recursion limit exceeded");
      }
    } else if (kind == EventKind::kSequenceEnd || kind == EventKind::kMappingEnd) {
      --depth;
    }
  }
  return node_error(text, fallback, path_after(events, events.size()), "recursion limit exceeded");
}

std::vector<std::size_t> node_ends(const std::vector<Event>& events) {
  std::vector<std::size_t> next(events.size(), kNoEvent);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < events.size(); ++i) {
    switch (events[i].kind) {
      case EventKind::kSequenceStart:
      case EventKind::kMappingStart:
        open.push_back(i);
        break;
      case EventKind::kSequenceEnd:
      case EventKind::kMappingEnd:
        if (!open.empty()) {
          next[open.back()] = i + 1;
          open.pop_back();
        }
        break;
      default:
        next[i] = i + 1;
        break;
    }
  }
  return next;
}

}  // namespace

std::string Path::to_string() const {
  std::string out;
  for (const auto& segment : segments_) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += '[' + std::to_string(std::get<std::size_t>(segment)) + ']';
    }
  }
  return out;
}

std::string node_error(std::string_view text, std::size_t offset, const Path& path, std::string_view message) {
  std::string out = path.to_string();
  if (!out.empty()) out += ": ";
  out += message;
  const bool at_start = offset == 0 || (offset == kByteOrderMark.size() && text.starts_with(kByteOrderMark));
  if (!at_start) out += position_text(text, offset);
  return out;
}

std::expected<Document, std::string> load_document(std::string_view text) {
  Document document;
  document.text = text;
  // The parser drops a leading byte-order mark and counts positions after it.
  const std::size_t origin = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::istringstream stream{std::string(text)};
  Recorder recorder(text, origin, document.events);
  try {
    YAML::Parser parser(stream);
    if (parser.HandleNextDocument(recorder)) document.more_documents = static_cast<bool>(parser);
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(recursion_error(text, document.events, recorder.offset_of(e.mark)));
  } catch (const YAML::ParserException& e) {
    if (e.msg == YAML::ErrorMsg::UNKNOWN_ANCHOR) {
      return std::unexpected(node_error(text, recorder.offset_of(e.mark),
                                        path_after(document.events, document.events.size()), "unknown anchor"));
    }
    return std::unexpected(e.msg + position_text(text, recorder.offset_of(e.mark)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(e.msg + position_text(text, recorder.offset_of(e.mark)));
  }
  if (document.events.empty()) document.events.push_back(Event::make(EventKind::kNull, origin, "?"));
  // A document that is nothing but an empty node comes as a null without its
  // tag; with a tag it is an empty scalar of that tag, as it is anywhere else.
  if (document.events.size() == 1 && document.events.front().kind == EventKind::kNull) {
    const std::size_t offset = document.events.front().offset;
    if (std::optional<std::string> tag = written_tag(text, offset)) {
      document.events.front() = Event::make(EventKind::kScalar, offset, std::move(*tag));
    }
  }
  document.next = node_ends(document.events);
  return document;
}

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
