#include "knotwarden/traversal/compiler/plan_key.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "knotwarden/traversal/compiler/step_call.hpp"

namespace knotwarden::traversal::compiler {
namespace {

// Every field goes in with its length or a fixed width, so that two
// different recordings can never write the same bytes. The fields are a
// few bytes each and a recording has a dozen or more: they are copied into
// the string's room behind a cursor, the string grown only when a field
// does not fit, and cut to what was written at the end (finish()).
class KeyWriter {
 public:
  // The string keeps the room an earlier key grew it to, but is sized to
  // the first room only: resize() writes every byte it adds, and a buffer
  // once grown by a long key would have all of its room written again for
  // each short key after it.
  explicit KeyWriter(std::string& out) : out_(out) {
    out_.resize(kFirstRoom);
    at_ = out_.data();
    end_ = at_ + out_.size();
  }
  bool ok() const { return ok_; }
  void refuse() { ok_ = false; }
  // The key as written (or its refused start), in the string.
  void finish() { out_.resize(written()); }

  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  void fixed(T v) {
    put(&v, sizeof(T));
  }
  void text(std::string_view s) {
    fixed(static_cast<std::uint32_t>(s.size()));
    put(s.data(), s.size());
  }
  template <typename T, typename Write>
  void optional(const std::optional<T>& v, Write&& write) {
    fixed(static_cast<std::uint8_t>(v.has_value()));
    if (v) write(*v);
  }
  void scalar(const value::Value& v) {
    fixed(v.kind());
    switch (v.kind()) {
      case value::ValueKind::Null: return;
      case value::ValueKind::String: text(v.as_string()->view()); return;
      case value::ValueKind::Number:
        fixed(v.as_number()->kind);
        fixed(v.as_number()->bits);
        return;
      case value::ValueKind::Bool: fixed(static_cast<std::uint8_t>(*v.as_bool())); return;
      case value::ValueKind::Uuid: {
        const value::Uuid128 u = *v.as_uuid();
        fixed(static_cast<std::uint64_t>(u));
        fixed(static_cast<std::uint64_t>(u >> 64));
        return;
      }
      default: refuse(); return;
    }
  }
  void names(std::span<const value::ShortString> list) {
    fixed(static_cast<std::uint32_t>(list.size()));
    for (const value::ShortString& n : list) text(n.view());
  }
  void key(const KeyOrPath& k) {
    if (k.is_path()) return refuse();
    text(k.key.view());
  }

  void payload(const NoArgs&) {}
  void payload(const NameArgs& a) {
    names(a.names);
    fixed(a.token);
    fixed(static_cast<std::uint8_t>(a.absent));
  }
  void payload(const RangeArgs& a) {
    fixed(a.scope);
    fixed(a.low);
    optional(a.high, [this](std::int64_t h) { fixed(h); });
    names(a.labels);
  }
  void payload(const TextArgs& a) {
    const auto write = [this](const value::ShortString& s) { text(s.view()); };
    optional(a.text, write);
    optional(a.second, write);
    fixed(a.scope);
  }
  void payload(const ValueArgs& a) {
    fixed(static_cast<std::uint32_t>(a.values.size()));
    for (const value::Value& v : a.values) scalar(v);
    fixed(a.token);
  }
  void payload(const KeyArgs& a) {
    fixed(static_cast<std::uint32_t>(a.keys.size()));
    for (const KeyOrPath& k : a.keys) key(k);
    optional(a.value, [this](const value::Value& v) { scalar(v); });
    fixed(a.cardinality);
    fixed(static_cast<std::uint8_t>(a.include_tokens));
    fixed(static_cast<std::uint8_t>(a.key_list));
  }
  void payload(const TokenArgs& a) {
    fixed(a.first);
    fixed(a.second);
    optional(a.size, [this](std::uint32_t s) { fixed(s); });
    fixed(std::bit_cast<std::uint32_t>(a.probability));
  }
  void payload(const PropertyMapArgs& a) {
    fixed(static_cast<std::uint32_t>(a.entries.size()));
    for (const PropertyMapArgs::Entry& e : a.entries) {
      text(e.key.view());
      scalar(e.value);
      fixed(e.cardinality);
    }
    fixed(a.cardinality);
  }
  // Shapes that hold children, predicates, policies or bindings.
  template <typename Other>
  void payload(const Other&) {
    refuse();
  }

 private:
  static constexpr std::size_t kFirstRoom = 128;

  std::size_t written() const { return static_cast<std::size_t>(at_ - out_.data()); }
  // A field that would take the key past kMaxPlanKeyBytes refuses it
  // unwritten: a text field may be a script's string of megabytes, which
  // would otherwise be copied into the buffer (and the buffer grown to it)
  // at every run only to be thrown away. So the buffer never holds more
  // than the bound.
  void put(const void* bytes, std::size_t n) {
    if (!ok_ || n > kMaxPlanKeyBytes - written()) [[unlikely]] {
      ok_ = false;
      return;
    }
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]] grow(n);
    std::memcpy(at_, bytes, n);
    at_ += n;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = written();
    out_.resize(std::max(std::min(2 * out_.size(), kMaxPlanKeyBytes), used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  bool ok_ = true;
};

}  // namespace

bool write_plan_key(const ScriptGraphTraversalSource& traversal, std::string& out) {
  KeyWriter w(out);
  for (const StepCall& call : traversal.calls) {
    w.fixed(call.kind());
    std::visit([&w](const auto& args) { w.payload(args); }, call.payload());
    if (!w.ok()) {
      w.finish();
      return false;
    }
  }
  w.finish();
  return true;
}

std::optional<std::string> plan_key_of(const ScriptGraphTraversalSource& traversal) {
  std::string key;
  key.reserve(128);
  if (!write_plan_key(traversal, key)) return std::nullopt;
  return key;
}

}  // namespace knotwarden::traversal::compiler
