// The exact key of a recorded traversal: equal keys come from recordings
// that compile to equal pipelines, so a thread may keep what it compiled,
// optimized and analysed once for a recording and use it again for every
// later recording with the same key (a script called again and again builds
// the same recording each time, in fresh records).
//
// Only recordings made of plain records have a key: step kinds with names,
// numbers, texts, tokens and scalar values (null, strings, numbers by kind,
// booleans, UUIDs). A child traversal, a predicate, a JSON path, a cast, a
// source option or a container value gives none, and so does a recording
// whose key would pass kMaxPlanKeyBytes: such recordings are compiled at
// every run, as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace knotwarden::traversal::compiler {

struct ScriptGraphTraversalSource;

inline constexpr std::size_t kMaxPlanKeyBytes = 2048;

// Whether a key was met before: a cache keeps what it made for a key only
// at the key's second sighting, so that a script building a new recording
// at every turn (an argument that counts up) pays one hash per run instead
// of filling the cache with plans nothing uses again. Remembers the hashes
// of the last keys in 1024 slots; a clash only delays a keep.
class PlanKeySightings {
 public:
  // True when `key` was seen before; remembers it either way.
  bool seen_again(std::string_view key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key) | 1;  // 0 marks an empty slot
    std::uint64_t& slot = slots_[h % slots_.size()];
    const bool again = slot == h;
    slot = h;
    return again;
  }

 private:
  std::array<std::uint64_t, 1024> slots_{};
};

// The key of `traversal`'s calls (its g.with() options are not part of it:
// the compiler does not read them), or none.
std::optional<std::string> plan_key_of(const ScriptGraphTraversalSource& traversal);
// plan_key_of into `out` (its old text replaced), so that a caller keying
// every run reuses one buffer; false, with `out` unspecified, for none.
bool write_plan_key(const ScriptGraphTraversalSource& traversal, std::string& out);

}  // namespace knotwarden::traversal::compiler
