/*
 * Converts between script values and graph values in both directions and measures how deep and how
 * large they are. Each conversion keeps a stack of frames: a leaf is added to the frame on top, a
 * container becomes a new frame, and a finished frame is added to the one below it. Nesting
 * therefore uses heap memory and not the call stack. Lists of graph values can stay plain behind a
 * PlainListFill, and the readers here ask for that plain form before they look at a value as an
 * array. The depth limit comes from the engine access record or a default.
 */
#include "knotwarden/script/dynamic/convert.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/token_text.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/engine_form.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

// Negative zero compares equal to 0.0 and so becomes positive zero. A NaN compares unequal and
// passes through unchanged.
double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }

// ---- Script value to graph value ----------------------------------------

// A container being converted: its source (read in place, behind the
// borrows of `view` when it sat in shared cells) and what was built so far.
struct InFrame {
  // Points into the value being converted, never into the stack, so it survives when the stack
  // grows and its frames move.
  const Dynamic* source = nullptr;
  // Held by pointer so that moving the frame leaves the view itself in place. It is null when the
  // container was not in a shared cell.
  std::unique_ptr<SharedView> view;
  // The levels left for the members, one less than the container itself was given.
  std::uint64_t child_remaining = 0;
  std::size_t index = 0;                 // arrays
  engine::Map::const_iterator next;      // maps
  value::ValueList list;
  value::PropertyMap object;
  // Kept in the frame because a nested container may be converted, start to end, between advance()
  // and the add() that needs the key. It borrows the text from the source map.
  std::string_view key;                  // of the map entry being converted

  bool is_array() const { return source->tag() == DynamicTag::Array; }
  // The next element to convert, or null when every one is done.
  const Dynamic* advance() {
    if (is_array()) {
      const engine::Array& items = source->as_array();
      return index < items.size() ? &items[index++] : nullptr;
    }
    if (next == source->as_map().end()) return nullptr;
    key = next->first.view();
    const Dynamic* v = &next->second;
    ++next;
    return v;
  }
  // Takes the converted form of the member that the last advance() returned; for a map the two
  // calls must pair up, or the value lands under the wrong key.
  void add(value::Value v) {
    if (is_array()) {
      list.push_back(std::move(v));
    } else {
      object.insert(value::ShortString(key), std::move(v));
    }
  }
  // Moves the built container out, so it is called once, after advance() has returned null.
  value::Value finish() {
    return is_array() ? value::Value::list(std::move(list)) : value::Value::object(std::move(object));
  }
};

// The text a token stands for once it is graph data: the printed form for
// the families that the steps read back by text (a merge_e map names its
// endpoints "Direction.OUT" and "Merge.outV"), the bare name for operators
// and the barrier, as the traversal machine spells them.
// A tagged value shows its wrapped value by the engine's display text
// (which walks no further tags, so this cannot recurse).
std::optional<std::string> graph_token_text(const Dynamic& v) {
  if (const tokens::CardinalityValue* tagged = engine::custom_data<tokens::CardinalityValue>(v)) {
    constexpr std::string_view kNames[] = {"single", "list", "set"};
    std::string text = "Cardinality.";
    // The remainder keeps the index inside the three names whatever number the tag holds. Index 1
    // with the value 5 gives "Cardinality.list(5)".
    text += kNames[static_cast<std::uint8_t>(tagged->cardinality) % 3];
    text += '(';
    text += engine::display_dynamic(tagged->value);
    text += ')';
    return text;
  }
  const bool bare = engine::custom_data<Operator>(v) != nullptr || engine::custom_data<Barrier>(v) != nullptr;
  if (!bare && engine::custom_data<Direction>(v) == nullptr && engine::custom_data<Merge>(v) == nullptr &&
      engine::custom_data<Cardinality>(v) == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> text = tokens::token_script_text(v);
  // Removes everything up to and including the first dot. With no dot, find gives npos, npos + 1
  // wraps to 0, and nothing is removed.
  if (text && bare) text->erase(0, text->find('.') + 1);
  return text;
}

// The outcomes of begin_in: the value is ready in `out`, a frame was pushed and `out` is unset, or
// the depth limit was passed.
enum class InStep : std::uint8_t { kValue, kPushed, kTooDeep };

// Never fails: a value with no graph form of its own becomes its message text. Arrays and maps are
// handled by begin_in before it calls this.
value::Value leaf_value(const Dynamic& v) {
  switch (v.tag()) {
    case DynamicTag::Unit: return value::Value::null();
    case DynamicTag::Bool: return value::Value::boolean(v.as_bool());
    case DynamicTag::Str: return value::Value::string(value::ShortString(v.as_string().view()));
    case DynamicTag::Int: return value::Value::integer(v.as_int());
    case DynamicTag::Float: return value::Value::float64(positive_zero(v.as_float()));
    case DynamicTag::Custom:
      if (const ScriptUuid* u = engine::custom_data<ScriptUuid>(v)) return value::Value::uuid(u->uuid);
      if (std::optional<std::string> text = graph_token_text(v)) return value::Value::string(value::ShortString(*text));
      break;
    default: break;
  }
  return value::Value::string(value::ShortString(message_text(v)));
}

// Starts the conversion of one value: a leaf lands in `out`, a container
// becomes a new frame on `stack`.
InStep begin_in(const Dynamic& v, std::uint64_t remaining, value::Value& out, std::vector<InFrame>& stack) {
  const Dynamic* at = &v;
  std::unique_ptr<SharedView> view;
  if (v.tag() == DynamicTag::Shared) {
    view = std::make_unique<SharedView>(v);
    at = view->get();
    // The cell can't be read while a writer holds it, so its message text stands in for the value
    // and the conversion goes on.
    if (at == nullptr) {
      out = value::Value::string(value::ShortString(message_text(v)));
      return InStep::kValue;
    }
  }
  // Asked before the array test below, so that an unread list is converted without making its
  // engine values first. The list is copied, because its source is only lent here.
  if (const value::ValueList* unread = unread_plain_list(*at)) {
    // Copied from the plain values, in the form their engine values give.
    out = engine_form(value::Value::list(*unread));
    return value::value_depth_exceeds(out, remaining) ? InStep::kTooDeep : InStep::kValue;
  }
  if (at->tag() == DynamicTag::Array || at->tag() == DynamicTag::Map) {
    // An empty container needs a level too, so [] with 0 remaining is too deep. The test also
    // keeps the subtraction below from wrapping around.
    if (remaining == 0) return InStep::kTooDeep;
    InFrame frame;
    frame.source = at;
    frame.view = std::move(view);
    frame.child_remaining = remaining - 1;
    if (at->tag() == DynamicTag::Array) {
      frame.list.reserve(at->as_array().size());
    } else {
      frame.next = at->as_map().begin();
      frame.object = value::new_object_map(at->as_map().size());
    }
    stack.push_back(std::move(frame));
    return InStep::kPushed;
  }
  if (const ScriptMap* m = engine::custom_data<ScriptMap>(*at)) {
    out = value::Value::map(m->map);
    // A script map is taken over whole without a frame, so its depth is measured here and not
    // level by level.
    return value::value_depth_exceeds(out, remaining) ? InStep::kTooDeep : InStep::kValue;
  }
  out = leaf_value(*at);
  return InStep::kValue;
}

// ---- Graph value to script value ----------------------------------------

struct OutFrame {
  value::Value source;  // the container, whose entries are moved out one by one
  std::size_t index = 0;
  engine::Array array;
  engine::Map map;
  base::SmallString key;

  bool is_list() const { return source.is_list(); }
  // Moves the next member out, or none when every one is done.
  std::optional<value::Value> advance() {
    if (value::ValueList* items = source.as_list()) {
      if (index >= items->size()) return std::nullopt;
      // The member is moved out and its slot stays behind as a husk; the index only goes forward,
      // so it is not read again.
      return std::move((*items)[index++]);
    }
    // begin_out makes frames only for lists, objects, vertices and edges, so a source that is not
    // a list has a property map.
    value::PropertyMap* entries = source.as_property_map();
    if (index >= entries->size()) return std::nullopt;
    value::PropertyMap::Entry& e = entries->entry_at(index++);
    key = base::SmallString(e.key().view());
    return std::move(e.value());
  }
  void add(Dynamic v) {
    if (is_list()) {
      array.push_back(std::move(v));
    } else {
      // The key is moved away, which is fine because advance() sets it anew for each entry. A
      // nested record keeps its own key in its own frame.
      map.insert_or_assign(std::move(key), std::move(v));
    }
  }
  Dynamic finish() { return is_list() ? Dynamic::from_array(std::move(array)) : Dynamic::from_map(std::move(map)); }
};

// A leaf lands in `out` (true); a list or record becomes a frame (false).
bool begin_out(value::Value v, Dynamic& out, std::vector<OutFrame>& stack) {
  switch (v.kind()) {
    case value::ValueKind::Null: out = Dynamic::unit(); return true;
    case value::ValueKind::String: out = Dynamic::from_string(v.as_string()->view()); return true;
    case value::ValueKind::Number: {
      const value::Number n = *v.as_number();
      out = n.is_int() ? Dynamic::from_int(n.int_value()) : Dynamic::from_float(n.float_value());
      return true;
    }
    case value::ValueKind::Bool: out = Dynamic::from_bool(*v.as_bool()); return true;
    case value::ValueKind::Uuid: out = engine::make_custom(ScriptUuid{*v.as_uuid()}); return true;
    case value::ValueKind::Map: out = engine::make_custom(ScriptMap{std::move(*v.as_map())}); return true;
    case value::ValueKind::Compressed: out = compressed_text_to_dynamic(*v.as_compressed()); return true;
    // These four hold further values and need a frame. Vertices and edges come out as ordinary
    // script maps of their entries.
    case value::ValueKind::List:
    case value::ValueKind::Object:
    case value::ValueKind::Vertex:
    case value::ValueKind::Edge: break;
  }
  OutFrame frame;
  // The size is read before `v` moves into the frame on the next line.
  if (const value::ValueList* items = v.as_list()) frame.array.reserve(items->size());
  frame.source = std::move(v);
  stack.push_back(std::move(frame));
  return false;
}

}  // namespace

std::uint64_t max_value_depth_of(const Dynamic& tag) {
  const SharedView view(tag);
  const EngineAccess* access = view.custom<EngineAccess>();
  // A tag that is not an engine access value, or one without a record, falls back on the default
  // depth.
  if (access == nullptr || access->record == nullptr) return kDefaultValueDepth;
  return value_depth_in_force(access->record->max_value_depth);
}

std::uint64_t max_value_depth_of(const engine::CallContext* ctx) {
  if (ctx == nullptr) return kDefaultValueDepth;
  // The tag of the current run goes first; the engine's default tag serves only when there is no
  // run state.
  return max_value_depth_of(ctx->run_state != nullptr ? ctx->run_state->user_tag : ctx->engine.default_tag);
}

// Gives nullopt when the value nests deeper than `remaining`. For [1, [2]] with 2, the outer list
// enters with 2 and the inner with 1, and both fit. With 1, the inner list finds 0 and the whole
// conversion is dropped. `v` is taken by value, so the pointers in the frames stay good
// throughout.
std::optional<value::Value> dynamic_to_value(Dynamic v, std::uint64_t remaining) {
  std::vector<InFrame> stack;
  value::Value out;
  switch (begin_in(v, remaining, out, stack)) {
    case InStep::kTooDeep: return std::nullopt;
    case InStep::kValue: return out;
    case InStep::kPushed: break;
  }
  while (!stack.empty()) {
    const Dynamic* child = stack.back().advance();
    if (child == nullptr) {
      value::Value done = stack.back().finish();
      stack.pop_back();
      // The last frame to finish is the root, so its value is the result; any other goes to its
      // parent, now on top.
      if (stack.empty()) return done;
      stack.back().add(std::move(done));
      continue;
    }
    value::Value leaf;
    // The remaining depth is passed as a copy, since begin_in may push a frame and move the
    // stack's storage.
    const InStep step = begin_in(*child, stack.back().child_remaining, leaf, stack);
    if (step == InStep::kTooDeep) return std::nullopt;
    if (step == InStep::kValue) stack.back().add(std::move(leaf));
  }
  return out;
}

// The way back has no depth limit and no failure. The value is consumed: its members are moved out
// frame by frame, and the result keeps their order in lists and their keys in records.
Dynamic value_to_dynamic(value::Value v) {
  std::vector<OutFrame> stack;
  Dynamic out;
  if (begin_out(std::move(v), out, stack)) return out;
  while (!stack.empty()) {
    std::optional<value::Value> member = stack.back().advance();
    if (!member) {
      Dynamic done = stack.back().finish();
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().add(std::move(done));
      continue;
    }
    Dynamic leaf;
    // When begin_out returns false the member has become the new top frame, and it reaches its
    // parent later through finish().
    if (begin_out(std::move(*member), leaf, stack)) stack.back().add(std::move(leaf));
  }
  return out;
}

namespace {

// The engine values of a list, made at the first read; until then the list
// answers for them from its plain values.
class PlainListFill final : public engine::ArrayFill {
 public:
  explicit PlainListFill(value::ValueList items) : items_(std::move(items)) {}
  PlainListFill(value::ValueList items, const Sizes& sizes) : items_(std::move(items)), sizes_(sizes) {}

  // Uses up the plain values: each one is moved into its engine value and the list is then
  // emptied, so this can run only once.
  void fill(engine::Array& out) override {
    out.reserve(items_.size());
    for (value::Value& v : items_) out.push_back(value_to_dynamic(std::move(v)));
    items_.clear();
  }

  // Counted once: a list is measured wherever it is bound or returned.
  Sizes sizes() const override {
    if (!sizes_) sizes_ = measure();
    return *sizes_;
  }

  // The sizes are not counted again when the items change through this reference, so change them
  // before sizes() is first asked.
  value::ValueList& items() { return items_; }
  const value::ValueList& items() const { return items_; }

 private:
  Sizes measure() const {
    Sizes s;
    // The list's own length goes in here, as no parent counts it. For ["ab", #{k: 1}] the result
    // is 2 array items, 1 map entry, 2 string bytes and 3 values: the text, the map and the 1.
    s.arrays += items_.size();
    // One scratch vector serves all items, so its memory is reused.
    std::vector<const value::Value*> todo;
    for (const value::Value& v : items_) add_plain_value_sizes(v, s, todo);
    return s;
  }

  value::ValueList items_;
  // Mutable, so that the const sizes() can keep its first count.
  mutable std::optional<Sizes> sizes_;
};

}  // namespace

Dynamic plain_list_value(value::ValueList items) {
  return Dynamic::from_array_fill(std::make_unique<PlainListFill>(std::move(items)));
}

// The given sizes are reported as they are and never measured, so they must match what measure()
// would find for these items.
Dynamic plain_list_value(value::ValueList items, const engine::ArrayFill::Sizes& sizes) {
  return Dynamic::from_array_fill(std::make_unique<PlainListFill>(std::move(items), sizes));
}

namespace {

// A script map (kind Map) is not among them, so the size count takes it as one value and does not
// look inside.
bool holds_values(const value::Value& v) {
  switch (v.kind()) {
    case value::ValueKind::List:
    case value::ValueKind::Object:
    case value::ValueKind::Vertex:
    case value::ValueKind::Edge: return true;
    default: return false;
  }
}

// Counts `v` itself: its text, or how many items or entries it holds (not
// what they hold).
void add_own_sizes(const value::Value& v, engine::ArrayFill::Sizes& s) {
  ++s.values;
  switch (v.kind()) {
    case value::ValueKind::String: s.strings += v.as_string()->view().size(); break;
    case value::ValueKind::Compressed:
      // Counts the length of the decoded text, which is what the script would see, and not the
      // compressed size.
      s.strings += compressed_text_to_dynamic(*v.as_compressed()).as_string().view().size();
      break;
    case value::ValueKind::List: s.arrays += v.as_list()->size(); break;
    case value::ValueKind::Object:
    case value::ValueKind::Vertex:
    case value::ValueKind::Edge: s.maps += v.as_property_map()->size(); break;
    case value::ValueKind::Null:
    case value::ValueKind::Number:
    case value::ValueKind::Bool:
    case value::ValueKind::Uuid:
    case value::ValueKind::Map: break;
  }
}

}  // namespace

void add_plain_value_sizes(const value::Value& root, engine::ArrayFill::Sizes& s,
                           std::vector<const value::Value*>& todo) {
  add_own_sizes(root, s);
  if (!holds_values(root)) return;
  // A record of scalars (most items of a list) takes no stack: only the
  // values that hold values go on it.
  todo.clear();
  const auto add_members = [&](const value::Value& v) {
    const auto add = [&](const value::Value& e) {
      add_own_sizes(e, s);
      if (holds_values(e)) todo.push_back(&e);
    };
    if (v.kind() == value::ValueKind::List) {
      for (const value::Value& e : *v.as_list()) add(e);
    } else {
      for (const value::PropertyMap::Entry& e : *v.as_property_map()) add(e.value());
    }
  };
  add_members(root);
  while (!todo.empty()) {
    const value::Value& v = *todo.back();
    todo.pop_back();
    add_members(v);
  }
}

value::ValueList* unread_plain_list(Dynamic& v) {
  // dynamic_cast gives null for a null pointer and for another kind of fill, so one test covers
  // both. The pointer returned belongs to the fill and is good only while that fill exists.
  auto* fill = dynamic_cast<PlainListFill*>(v.array_fill());
  return fill != nullptr ? &fill->items() : nullptr;
}

const value::ValueList* unread_plain_list(const Dynamic& v) {
  const auto* fill = dynamic_cast<const PlainListFill*>(v.array_fill());
  return fill != nullptr ? &fill->items() : nullptr;
}

Dynamic compressed_text_to_dynamic(const value::CompressedText& text) {
  // Text the graph stored always decodes; a damaged record shows why it
  // did not instead of failing a conversion that cannot fail.
  return Dynamic::from_string(value::engine_text(text).view());
}

value::Value engine_form(value::Value v) {
  // Works in place through pointers into `v`, so a value's members are pushed only once their
  // container has its final form.
  std::vector<value::Value*> todo{&v};
  std::vector<std::uint32_t> order;
  while (!todo.empty()) {
    value::Value& at = *todo.back();
    todo.pop_back();
    switch (at.kind()) {
      case value::ValueKind::Number:
        at = value::Value::number(value::engine_number(*at.as_number()));
        break;
      case value::ValueKind::Compressed:
        at = value::Value::string(value::engine_text(*at.as_compressed()));
        break;
      case value::ValueKind::List:
        for (value::Value& item : *at.as_list()) todo.push_back(&item);
        break;
      case value::ValueKind::Object:
      case value::ValueKind::Vertex:
      case value::ValueKind::Edge: {
        value::PropertyMap* m = at.as_property_map();
        order.clear();
        // A record becomes an object; the entries move, in key order.
        if (value::engine_key_order(*m, order) || !at.is_object()) {
          value::PropertyMap object = value::new_object_map(m->size());
          for (std::size_t n = 0; n < m->size(); ++n) {
            value::PropertyMap::Entry& e = m->entry_at(order.empty() ? n : order[n]);
            object.insert(e.key(), std::move(e.value()));
          }
          at = value::Value::object(std::move(object));
          // The assignment above destroyed the old map, so the pointer is fetched again before the
          // entries are pushed.
          m = at.as_property_map();
        }
        for (value::PropertyMap::Entry& e : *m) todo.push_back(&e.value());
        break;
      }
      case value::ValueKind::Null:
      case value::ValueKind::Bool:
      case value::ValueKind::String:
      case value::ValueKind::Uuid:
      case value::ValueKind::Map: break;
    }
  }
  return v;
}

engine::EvalError value_depth_error(std::uint64_t limit) {
  return raise_traverser_error(error::resource_limit_error(kValueDepthOption, limit, std::nullopt));
}

// Each value is allowed the full limit for itself. The first that nests too deep refuses the whole
// list.
engine::EngineResult<std::vector<value::Value>> value_list_arg(std::uint64_t limit, std::vector<Dynamic> values) {
  std::vector<value::Value> out;
  out.reserve(values.size());
  for (Dynamic& v : values) {
    std::optional<value::Value> converted = dynamic_to_value(std::move(v), limit);
    if (!converted) return std::unexpected(value_depth_error(limit));
    out.push_back(std::move(*converted));
  }
  return out;
}

engine::EngineResult<std::vector<value::Value>> value_list_arg(const engine::CallContext* ctx,
                                                              std::vector<Dynamic> values) {
  return value_list_arg(max_value_depth_of(ctx), std::move(values));
}

engine::EngineResult<traversal::compiler::PropertyMapArgs::Entry> property_entry_of(std::string_view key,
                                                                                   const Dynamic& v,
                                                                                   std::uint64_t limit) {
  // Cardinality.list(5) tags the value with how the write stores it.
  const Dynamic* at = &v;
  while (at->tag() == DynamicTag::Shared) at = &at->as_shared().value;
  const tokens::CardinalityValue* tagged = engine::custom_data<tokens::CardinalityValue>(*at);
  // The tag is taken off only here, at the top of a property value. Deeper inside a list or map it
  // becomes text through graph_token_text.
  std::optional<value::Value> converted = dynamic_to_value(tagged != nullptr ? tagged->value : v, limit);
  if (!converted) return std::unexpected(value_depth_error(limit));
  traversal::compiler::PropertyMapArgs::Entry entry{value::ShortString(key), std::move(*converted)};
  // Without a tag the entry keeps the cardinality it was made with.
  if (tagged != nullptr) entry.cardinality = static_cast<std::uint8_t>(tagged->cardinality);
  return entry;
}

// Counts levels as dynamic_to_value does, but builds nothing: [[1]] exceeds a limit of 1, because
// the inner list finds 0 left, and fits a limit of 2. The order of the visits doesn't matter, so
// members are pushed as they come.
bool dynamic_depth_exceeds(const Dynamic& root, std::uint64_t root_limit) {
  // Only containers, cells and custom values (a script map among them) nest.
  if (!holds_nested_values(root)) return false;
  struct Pending {
    const Dynamic* value;
    std::uint64_t limit;
  };
  SharedWalk walk;
  std::vector<Pending> pending{{&root, root_limit}};
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    const Dynamic* v = walk.enter(*p.value);
    // A cell that can't be read is turned into a text by the conversion, so it adds no depth.
    if (v == nullptr) continue;
    if (const value::ValueList* unread = unread_plain_list(*v)) {
      if (p.limit == 0) return true;
      for (const value::Value& item : *unread) {
        // The zero test above has to come first, since subtracting from an unsigned 0 would give a
        // huge limit.
        if (value::value_depth_exceeds(item, p.limit - 1)) return true;
      }
    } else if (v->tag() == DynamicTag::Array) {
      if (p.limit == 0) return true;
      for (const Dynamic& item : v->as_array()) pending.push_back({&item, p.limit - 1});
    } else if (v->tag() == DynamicTag::Map) {
      if (p.limit == 0) return true;
      for (const auto& [key, item] : v->as_map()) pending.push_back({&item, p.limit - 1});
    } else if (const ScriptMap* m = engine::custom_data<ScriptMap>(*v)) {
      if (value::value_depth_exceeds(value::Value::map(m->map), p.limit)) return true;
    }
  }
  return false;
}

}  // namespace knotwarden::script
