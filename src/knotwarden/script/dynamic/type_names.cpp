/*
 * Translates the engine's type names into the ones script users read, for a single name or for the
 * names inside a message. A name passes through fixed rules, and the first that fits wins: the
 * exact table, the uuid path, the names registered on this thread, then the last segment of its
 * path. The only state is one weak module reference per thread; while it is unset or expired, the
 * remaining rules still give an answer.
 */
#include "knotwarden/script/dynamic/type_names.hpp"

#include <unicode/uchar.h>

#include <array>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"

namespace knotwarden::script {
namespace {

struct ThreadTypeNames {
  std::weak_ptr<const engine::Module> module;
};

// Null once the thread's slot is destroyed (a thread that is ending).
ThreadTypeNames* thread_type_names() {
  thread_local bool alive = false;
  // Built on the thread's first call and torn down as the thread ends; building and teardown flip
  // the flag, so callers must be ready for null.
  thread_local struct Holder {
    ThreadTypeNames names;
    bool* flag;
    explicit Holder(bool* f) : flag(f) { *flag = true; }
    ~Holder() { *flag = false; }
  } holder(&alive);
  return alive ? &holder.names : nullptr;
}

// The 19 is the row count, so raise it with each added row or the table does not compile. Keys
// match whole and by case, which is why several spellings of one type each have a row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kExactNames{{
    {"()", "()"},
    {"i64", "int64"},
    {"i32", "int64"},
    {"INT", "int64"},
    {"u64", "int64"},
    {"usize", "int64"},
    {"f64", "float64"},
    {"f32", "float64"},
    {"FLOAT", "float64"},
    {"bool", "boolean"},
    {"&str", "string"},
    {"string", "string"},
    {"String", "string"},
    {"ImmutableString", "string"},
    {"vesk::ImmutableString", "string"},
    {"alloc::string::String", "string"},
    {"&str | ImmutableString | String", "string"},
    {"array", "array"},
    {"map", "map"},
}};

// The views returned point at string literals, so they stay valid after the argument is gone.
std::optional<std::string_view> exact_name(std::string_view name) {
  for (const auto& [from, to] : kExactNames) {
    if (from == name) return to;
  }
  if (name == "Array" || name == "vesk::Array") return "array";
  if (name == "Map" || name == "vesk::Map") return "map";
  return std::nullopt;
}

std::optional<std::string> registered_name(std::string_view path) {
  ThreadTypeNames* names = thread_type_names();
  if (names == nullptr) return std::nullopt;
  // The lock keeps the module alive until the display name has been copied out.
  const std::shared_ptr<const engine::Module> module = names->module.lock();
  if (module == nullptr) return std::nullopt;
  const auto it = module->custom_types.find(path);
  if (it == module->custom_types.end()) return std::nullopt;
  return it->second.display_name;
}

// The colon is included so that a path such as a::b stays one word; spaces, "&", "|", commas and
// brackets end a word.
bool is_name_char(char32_t c) {
  return c == '_' || c == ':' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_isdigit(static_cast<UChar32>(c)) || u_charType(static_cast<UChar32>(c)) == U_LETTER_NUMBER ||
         u_charType(static_cast<UChar32>(c)) == U_OTHER_NUMBER;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Skips the inserted text, so a replacement that contains the search text is not matched
    // again. The search text must not be empty, or the loop would not end.
    at += to.size();
  }
}

}  // namespace

std::string friendly_type_name(std::string_view name) {
  // Each round trims, tries the table, then drops one "&mut " (5 characters). "&mut &mut i32"
  // takes two drops before it matches as int64.
  for (;;) {
    name = base::trim_white_space(name);
    if (const auto hit = exact_name(name)) return std::string(*hit);
    if (!name.starts_with("&mut ")) break;
    name.remove_prefix(5);
  }
  // Tested ahead of the registered names, so a registration cannot change what a uuid is called.
  if (name == kScriptUuidTypePath) return "uuid";
  if (auto registered = registered_name(name)) return std::move(*registered);
  // knotwarden::x::ScriptWidget ends as Widget. A name without "::" is returned whole, so a bare
  // ScriptWidget keeps its prefix.
  const std::size_t last = name.rfind("::");
  if (last == std::string_view::npos) return std::string(name);
  std::string_view tail = name.substr(last + 2);
  if (tail.starts_with("Script")) tail.remove_prefix(6);
  return std::string(tail);
}

std::string friendly_type_name_of(const engine::Dynamic& v) { return friendly_type_name(v.type_name()); }

std::string friendly_engine_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size()) {
      const base::Utf8Char c = base::decode_utf8(text, end);
      if (!c.valid || !is_name_char(c.cp)) break;
      end += c.len;
    }
    // No name character starts here, so one byte is copied as it stands. Invalid UTF-8 and
    // multi-byte symbols therefore pass through unchanged, a byte at a time.
    if (end == i) {
      out += text[i];
      ++i;
      continue;
    }
    const std::string_view word = text.substr(i, end - i);
    if (word.find("::") != std::string_view::npos || word == "ImmutableString" || word == "bool" ||
        word == "i64" || word == "f64") {
      out += friendly_type_name(word);
    } else {
      out += word;
    }
    i = end;
  }
  // The loop has already turned the middle of "&str | ImmutableString | String" into string and
  // left both ends alone. The search is for that half-translated form, so it has to run after the
  // loop.
  replace_all(out, "&str | string | String", "string");
  return out;
}

void set_thread_type_name_module(const std::shared_ptr<const engine::Module>& module) {
  if (ThreadTypeNames* names = thread_type_names()) names->module = module;
}

std::shared_ptr<const engine::Module> thread_type_name_module() {
  ThreadTypeNames* names = thread_type_names();
  return names == nullptr ? nullptr : names->module.lock();
}

}  // namespace knotwarden::script
