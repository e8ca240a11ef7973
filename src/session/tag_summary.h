#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/models/tag_summary.h"
#include "capsule/common.h"

namespace solvantrix::session {

// Groups span tags by name: a name with 10 or more distinct tags (value,
// type, source, hook version) is reported as elided with its counts, every
// tag of the other names as unique with its occurrences. Offsets play no
// part; the order of both lists is not defined.
[[nodiscard]] api::models::TagSummary process_tags_to_unique_elided(std::vector<capsule::SpanTag> tags);

// The same summary counted one tag at a time, so that a reader need not keep
// every tag it reports: summary() after add() of each tag equals
// process_tags_to_unique_elided of those tags.
class TagCounter {
 public:
  // Counts `tag` `times` times (once by default).
  void add(const capsule::CapsuleTag& tag, std::uint64_t times = 1);
  [[nodiscard]] api::models::TagSummary summary() const;

 private:
  // One distinct tag; views into the owned texts of its map key.
  struct View {
    std::string_view name;
    std::string_view value;
    capsule::TagType tag_type;
    std::string_view source;
    capsule::HookVersion hook_version;
    friend bool operator==(const View&, const View&) = default;
  };
  struct Key {
    std::string name;
    std::string value;
    capsule::TagType tag_type;
    std::string source;
    capsule::HookVersion hook_version;
    [[nodiscard]] View view() const { return {name, value, tag_type, source, hook_version}; }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const View& view) const noexcept;
    std::size_t operator()(const Key& key) const noexcept { return (*this)(key.view()); }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return as_view(a) == as_view(b);
    }
    static View as_view(const View& v) { return v; }
    static View as_view(const Key& k) { return k.view(); }
  };

  std::unordered_map<Key, std::uint64_t, Hash, Equal> counts_;
};

}  // namespace solvantrix::session
