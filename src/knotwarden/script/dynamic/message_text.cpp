/*
 * Builds the text of a script value without recursion. message_text prints a plain top-level value
 * itself and passes arrays and maps to write_message_text, which works through a stack of pending
 * values, keys and punctuation. Pieces are pushed in reverse, so that popping them yields reading
 * order. Content that cannot be read shows as a placeholder and the walk goes on.
 */
#include "knotwarden/script/dynamic/message_text.hpp"

#include <string_view>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

constexpr std::string_view kEllipsis = "\u2026";
// How a value that a writer holds shows: its content cannot be read.
constexpr std::string_view kUnreadableText = "<shared>";

// ASCII letters, digits and underscore, with no leading digit: a1 stays bare, while 1a and the
// empty key are quoted.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key.front())) return false;
  for (const char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The text of a value that is neither a container nor a string.
std::string plain_text(const Dynamic& v) {
  const std::string_view type = v.type_name();
  if (type.find("::") != std::string_view::npos) return friendly_type_name(type);
  return engine::display_dynamic(v);
}

// A task borrows its value and text from the containers being printed, so these must stay
// unchanged until the stack is empty. The budget matters to values alone.
struct TextTask {
  enum class Kind : std::uint8_t { kValue, kLiteral, kKey };
  Kind kind = Kind::kValue;
  const Dynamic* value = nullptr;
  std::uint64_t budget = 0;
  std::string_view text;
};

}  // namespace

std::string message_text(const Dynamic& v) {
  const SharedView view(v);
  if (!view.readable()) return std::string(kUnreadableText);
  if (view.is(DynamicTag::Array) || view.is(DynamicTag::Map)) {
    std::string out;
    write_message_text(out, *view.get(), kMessageTextBudget);
    return out;
  }
  return plain_text(*view.get());
}

void write_message_text(std::string& out, const Dynamic& root, std::uint64_t root_budget) {
  // Lives outside the loop because tasks pushed in one turn point into what enter returned and are
  // read in later turns.
  SharedWalk walk;
  std::vector<TextTask> tasks;
  tasks.push_back({TextTask::Kind::kValue, &root, root_budget, {}});
  while (!tasks.empty()) {
    // Copied, since pop_back destroys the entry and later pushes may move the stack's storage.
    const TextTask task = tasks.back();
    tasks.pop_back();
    if (task.kind == TextTask::Kind::kLiteral) {
      out += task.text;
      continue;
    }
    if (task.kind == TextTask::Kind::kKey) {
      if (is_bare_key(task.text)) {
        out += task.text;
      } else {
        append_json_string(out, task.text);
      }
      continue;
    }
    const Dynamic* v = walk.enter(*task.value);
    if (v == nullptr) {
      out += kUnreadableText;
      continue;
    }
    switch (v->tag()) {
      case DynamicTag::Array: {
        // Tested before the size, so an empty array at budget 0 is cut as well. With a budget of
        // 1, [[1]] prints as [[…]].
        if (task.budget == 0) {
          out += "[";
          out += kEllipsis;
          out += "]";
          break;
        }
        const engine::Array& items = v->as_array();
        out += "[";
        tasks.push_back({TextTask::Kind::kLiteral, nullptr, 0, "]"});
        // For [a, b] the stack receives the closing bracket, b, the comma and a, and gives them
        // back in the opposite order.
        for (std::size_t i = items.size(); i > 0; --i) {
          tasks.push_back({TextTask::Kind::kValue, &items[i - 1], task.budget - 1, {}});
          if (i > 1) tasks.push_back({TextTask::Kind::kLiteral, nullptr, 0, ", "});
        }
        break;
      }
      case DynamicTag::Map: {
        if (task.budget == 0) {
          out += "#{";
          out += kEllipsis;
          out += "}";
          break;
        }
        const engine::Map& entries = v->as_map();
        out += "#{";
        tasks.push_back({TextTask::Kind::kLiteral, nullptr, 0, "}"});
        // Pushed last to first, so that they come out in key order.
        std::size_t left = entries.size();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it, --left) {
          tasks.push_back({TextTask::Kind::kValue, &it->second, task.budget - 1, {}});
          tasks.push_back({TextTask::Kind::kLiteral, nullptr, 0, ": "});
          tasks.push_back({TextTask::Kind::kKey, nullptr, 0, it->first.view()});
          // The separator is pushed after its key and so comes out before it. The entry printed
          // first is the last one visited, with `left` at 1, and gets none.
          if (left > 1) tasks.push_back({TextTask::Kind::kLiteral, nullptr, 0, ", "});
        }
        break;
      }
      case DynamicTag::Str: append_json_string(out, v->as_string().view()); break;
      default: out += plain_text(*v); break;
    }
  }
}

// A cell that a writer holds matches neither test and is named by the placeholder text.
value::ShortString name_of_value(const Dynamic& v) {
  const SharedView view(v);
  if (view.is(DynamicTag::Str)) return value::ShortString(view.get()->as_string().view());
  if (const ScriptUuid* u = view.custom<ScriptUuid>()) return value::format_uuid(u->uuid);
  return value::ShortString(message_text(v));
}

}  // namespace knotwarden::script
