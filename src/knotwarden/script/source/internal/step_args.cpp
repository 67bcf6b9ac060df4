/*
 * Turns script values into the names, id lists and graph values that step records hold. Each
 * reader first looks through shared cells and then decides by the tag of what it finds. Names are
 * the base: the id readers add a rule for maps and one for nested lists on top of them, while
 * graph values are built separately with a stack on the heap. Bad input comes back as an error
 * result, and no state is kept between calls.
 */
#include "knotwarden/script/source/internal/step_args.hpp"

#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;
using engine::DynamicTag;

// The outermost array counts as level 1 for both the id and the value reader, so 128 nested arrays
// pass and the 129th is refused.
constexpr std::size_t kDefaultValueDepth = 128;

// The loop handles a cell inside a cell. The result refers into v or its cell, so it must not
// outlive them.
const Dynamic& content(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

engine::EvalError argument_mismatch(std::string_view step, std::string_view expected, std::string_view got) {
  return engine::runtime_error_from_string("Error: Argument mismatch for step '" + std::string(step) +
                                           "': expected " + std::string(expected) + ", got " + std::string(got));
}

engine::EvalError depth_error(std::size_t limit) {
  return engine::runtime_error_from_string("Error: Resource limit 'script.max_value_depth' exceeded (limit " +
                                           std::to_string(limit) + ")");
}

}  // namespace

value::ShortString name_of(const Dynamic& v) {
  const Dynamic& c = content(v);
  switch (c.tag()) {
    case DynamicTag::Str: return value::ShortString(c.as_string().view());
    case DynamicTag::Unit: return value::ShortString(std::string_view());
    default: return value::ShortString(std::string_view(engine::display_dynamic(c)));
  }
}

NameList name_list(const Dynamic& v) {
  const Dynamic& c = content(v);
  NameList out;
  // Only one level is opened: an inner array becomes a single name, its display text, unlike in
  // id_list. An empty array gives an empty list.
  if (c.tag() != DynamicTag::Array) {
    out.push_back(name_of(c));
    return out;
  }
  out.reserve(c.as_array().size());
  for (const Dynamic& item : c.as_array()) out.push_back(name_of(item));
  return out;
}

namespace {

engine::EngineResult<value::ShortString> one_id(std::string_view step, const Dynamic& item) {
  const Dynamic& x = content(item);
  if (x.tag() != DynamicTag::Map) return name_of(x);
  const auto it = x.as_map().find(std::string_view("id"));
  // The end test has to come first, as the others read the entry. #{id: 4} gives "4"; an id that
  // is itself a list or map is refused like a missing one.
  if (it == x.as_map().end() || content(it->second).tag() == DynamicTag::Array ||
      content(it->second).tag() == DynamicTag::Map) {
    return std::unexpected(argument_mismatch(step, "ids (strings, numbers, UUIDs), elements or lists of them",
                                             "a map without an `id` key"));
  }
  return name_of(it->second);
}

// The first element spreads when it is itself a list, level by level (each
// level one unit of the depth limit); a list in any later place names
// nothing.
engine::EngineResult<void> spread_ids(std::string_view step, const engine::Array& items, std::size_t depth, NameList& out) {
  // Checked on entry, so this also bounds the recursion.
  if (depth > kDefaultValueDepth) return std::unexpected(depth_error(kDefaultValueDepth));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Dynamic& item = content(items[i]);
    if (item.tag() == DynamicTag::Array) {
      // [["1", "2"], "3"] gives "1", "2", "3", while ["1", ["2"]] gives "1" and an empty name.
      if (i == 0) {
        KW_TRY(spread_ids(step, item.as_array(), depth + 1, out));
      } else {
        out.emplace_back(std::string_view());
      }
      continue;
    }
    KW_ASSIGN_OR_RETURN(value::ShortString id, one_id(step, item));
    out.push_back(std::move(id));
  }
  return {};
}

}  // namespace

engine::EngineResult<NameList> id_list(std::string_view step, const Dynamic& v, const engine::CallContext*) {
  const Dynamic& c = content(v);
  NameList out;
  if (c.tag() != DynamicTag::Array) {
    KW_ASSIGN_OR_RETURN(value::ShortString id, one_id(step, c));
    out.push_back(std::move(id));
    return out;
  }
  KW_TRY(spread_ids(step, c.as_array(), 1, out));
  return out;
}

engine::EngineResult<value::Value> plain_value(const Dynamic& v, const engine::CallContext*) {
  // Explicit stack: a script can nest arrays as deep as it likes.
  struct Frame {
    // Borrowed from the input, which must stay unchanged until the walk ends.
    const engine::Array* items;
    std::size_t next;
    value::ValueList out;
  };
  const auto scalar = [](const Dynamic& c) -> std::optional<value::Value> {
    switch (c.tag()) {
      case DynamicTag::Unit: return value::Value::null();
      case DynamicTag::Bool: return value::Value::boolean(c.as_bool());
      case DynamicTag::Int: return value::Value::integer(c.as_int());
      case DynamicTag::Float: return value::Value::float64(c.as_float());
      case DynamicTag::Str: return value::Value::string(value::ShortString(c.as_string().view()));
      // Array is the one tag without a scalar, so callers may use as_array() once this returns
      // nothing.
      case DynamicTag::Array: return std::nullopt;
      default: return value::Value::string(value::ShortString(std::string_view(engine::display_dynamic(c))));
    }
  };
  const Dynamic& root = content(v);
  if (auto s = scalar(root)) return std::move(*s);
  std::vector<Frame> stack;
  stack.push_back(Frame{&root.as_array(), 0, {}});
  while (true) {
    Frame& top = stack.back();
    if (top.next == top.items->size()) {
      // For [1, [2, 3]] the inner frame fills first, its list is appended to the outer frame after
      // 1, and the outer list is returned.
      value::Value done = value::Value::list(std::move(top.out));
      stack.pop_back();
      if (stack.empty()) return done;
      // The parent is fetched anew because pop_back has ended the life of top.
      stack.back().out.push_back(std::move(done));
      continue;
    }
    // The index moves on before a nested array is pushed, so the parent resumes behind it.
    const Dynamic& item = content((*top.items)[top.next++]);
    if (auto s = scalar(item)) {
      top.out.push_back(std::move(*s));
      continue;
    }
    if (stack.size() >= kDefaultValueDepth) return std::unexpected(depth_error(kDefaultValueDepth));
    stack.push_back(Frame{&item.as_array(), 0, {}});
  }
}

}  // namespace knotwarden::script::internal
