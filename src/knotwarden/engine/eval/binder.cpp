#include "knotwarden/engine/eval/internal/binder.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/internal/syntax_walk.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/name_places.hpp"

namespace knotwarden::engine::internal {

// One body at a time: the scope as the run builds it, by names, as the
// tree's walk (syntax_walk.hpp) meets its blocks, declarations and names.
class Binder : public SyntaxPass {
 public:
  Binder(Binding& out, CompileWatch* watch) : out_(out), walk_(*this, watch) {}

  void top_level(std::span<const Stmt> body) {
    reset();
    // (Most of a long script's statements are declarations.)
    places_.reserve(body.size());
    walk_.statements(body);
  }

  void function(const ScriptFnDef& def) {
    reset();
    // A closure's captured values are its first parameters, and they come
    // as the cells they were shared in; its other parameters do not, but
    // the definition does not tell which are which.
    const bool closure = def.closure;
    for (const ImmutableString& p : def.params) {
      push(p);
      entries_.back().cell_parameter = closure;
    }
    walk_.block(def.body.statements);
  }

  // Every entry gone: where each read may find a cell is known.
  void finish() {
    reset();
    for (const auto& [e, lifetime] : reads_) {
      if (cell_lifetimes_[lifetime]) out_.may_find_cell(*e);
    }
    reads_.clear();
  }

  // The walk's places.
  std::size_t enter_block() {
    ++depth_;
    return entries_.size();
  }
  void leave_block(std::size_t mark) {
    rewind(mark);
    if (unknown_from_ == depth_) unknown_from_ = kNone;
    --depth_;
  }
  std::size_t scope_mark() const { return entries_.size(); }
  void rewind(std::size_t n) {
    while (entries_.size() > n) {
      const Entry& last = entries_.back();
      places_.set_newest(last.record, last.shadowed);
      // A change of the scope the tree does not show (an `eval`, a custom
      // syntax) while it stood may have shared it.
      cell_lifetimes_[last.lifetime] = last.captured || last.cell_parameter || changed_after_ > last.lifetime;
      entries_.pop_back();
    }
  }
  void declare(const ImmutableString& name) { push(name); }
  void shared(const ShareNode& node) {
    // (Also where the scope may have changed: a cell it makes of an entry
    // the binder places is one all the same.)
    for (const ShareEntry& entry : node.entries) {
      if (const auto at = newest(entry.name.view())) entries_[*at].captured = true;
    }
  }
  void declared(const VarNode& node) {
    const std::string_view name = node.name.name.view();
    ++out_.counts_.declarations;
    const std::optional<std::size_t> at = newest(name);
    if (known() && node.shadowing != Shadowing::Unknown &&
        (node.shadowing == Shadowing::Yes) != at.has_value()) {
      ++out_.counts_.shadowing_disagreements;
    }
    // A declaration the parser gave the entry of the same block reuses
    // it, as the run does; any other pushes one.
    if (node.index == 0) push(node.name.name);
  }
  void called(const FnCallExpr& c) {
    // `eval` and a call in the caller's scope may leave entries there.
    if (c.capture_parent_scope || (c.ns.empty() && !c.op_token && c.name.view() == "eval")) scope_may_change();
  }
  void custom(const CustomExpr& node) {
    // Its evaluation may declare before it reads any of its inputs.
    if (node.scope_may_be_changed) scope_may_change();
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Entry {
    std::uint32_t record = 0;
    // The place the name's newest entry had before this one, or
    // NamePlaces::kNoPlace.
    std::uint32_t shadowed = NamePlaces::kNoPlace;
    // Its number among every entry pushed: its reads wait for the entry
    // to go, since a closure made later in its life (at a later pass of a
    // loop, say) makes a cell of it for the reads before it too.
    std::uint32_t lifetime = 0;
    bool captured = false;
    bool cell_parameter = false;
  };

  void reset() {
    rewind(0);
    depth_ = 0;
    unknown_from_ = kNone;
  }

  void push(const ImmutableString& name) {
    const std::uint32_t record = places_.record_of(name);
    const auto at = static_cast<std::uint32_t>(entries_.size());
    const auto lifetime = static_cast<std::uint32_t>(cell_lifetimes_.size());
    cell_lifetimes_.push_back(false);
    entries_.push_back(Entry{record, places_.set_newest(record, at), lifetime, false, false});
  }
  // The position of the name's newest entry.
  std::optional<std::size_t> newest(std::string_view name) const {
    const std::uint32_t at = places_.newest(name);
    if (at == NamePlaces::kNoPlace) return std::nullopt;
    return at;
  }
  bool known() const { return unknown_from_ == kNone; }
  // From here to the end of the innermost open block, entries the tree
  // does not show may stand in the scope (the run searches by name once
  // they do, and forgets it as that block ends).
  void scope_may_change() {
    if (unknown_from_ == kNone) unknown_from_ = depth_;
    changed_after_ = static_cast<std::uint32_t>(cell_lifetimes_.size());
  }

 public:
  // A name read or assigned: where the run finds it.
  void variable(const Expr& e) {
    const auto& v = e.as<VariableNode>();
    if (!v.ns.empty()) return;
    const std::uint64_t parsed = e.byte1() != 0 ? e.byte1() : v.index;
    BoundName b;
    Binding::Counts& n = out_.counts_;
    if (!known()) {
      // The parser's place, which the run leaves once something did
      // change the scope.
      ++n.dynamic;
      out_.may_find_cell(e);
      return;
    }
    if (const std::optional<std::size_t> at = newest(v.name.view())) {
      reads_.emplace_back(&e, entries_[*at].lifetime);
      // (The parser leaves a closure's captured names to be found by name:
      // they join its parameters only once its body is read.)
      const std::size_t slot = entries_.size() - *at;
      if (slot == parsed || parsed == 0) {
        b.slot = static_cast<std::uint32_t>(slot);
        ++n.slots;
        if (parsed == 0) {
          ++n.placed_here;
        } else if (e.byte1() == 0) {
          ++n.far_slots;
        }
        if (entries_[*at].captured) ++n.captured;
      } else {
        ++n.disagreements;
        out_.may_find_cell(e);
      }
    } else if (parsed != 0) {
      ++n.disagreements;
      out_.may_find_cell(e);
    } else {
      ++n.by_name;
      out_.may_find_cell(e);
    }
    // Only where it places the name otherwise than the parser did: the
    // emitter takes the parser's place for any other.
    if (b.slot != parsed) out_.place(e, b);
  }

 private:
  Binding& out_;
  SyntaxWalk<Binder> walk_;
  std::vector<Entry> entries_;
  // Each name's newest entry.
  NamePlaces places_;
  // Each entry pushed, by its lifetime: whether any read of it may find
  // a cell.
  std::vector<bool> cell_lifetimes_;
  // The reads of placed entries, with the lifetime of the entry each
  // finds.
  std::vector<std::pair<const Expr*, std::uint32_t>> reads_;
  // The number of entries pushed when the scope last may have changed.
  std::uint32_t changed_after_ = 0;
  std::size_t depth_ = 0;
  // The depth of the block from which the scope may hold entries the tree
  // does not show, or kNone.
  std::size_t unknown_from_ = kNone;
};

Binding Binding::of(const Ast& ast, CompileWatch* watch) {
  Binding b;
  Binder binder(b, watch);
  binder.top_level(ast.body);
  if (ast.lib) {
    for (const std::shared_ptr<const ScriptFnDef>& def : ast.lib->script_functions_in_any_order()) binder.function(*def);
  }
  binder.finish();
  b.counts_.may_be_cells = b.cells_.size();
  return b;
}

}  // namespace knotwarden::engine::internal
