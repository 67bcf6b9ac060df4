// The binder: one pass over a compiled script, made once at compile() with
// its programs, that decides for every plain name a body reads or assigns
// where the run finds it. It walks the top level and every script function
// of the library in the order the run evaluates them, keeping the scope as
// the run builds it (a function's parameters, its captured values first;
// declarations; a `for` loop's counter and variable; a `catch` variable;
// blocks that put back what they declared), and answers:
//
//  - a slot counted from the scope's end, where the scope is known to hold
//    the name's newest entry there;
//  - none (found by name at run time), where the scope is known not to
//    hold it (the host's variables, a name that is not there);
//  - the parser's slot, inside a block that `eval`, a call in the
//    caller's scope or a custom syntax that may change the scope can reach
//    (dynamic): the run looks such names up by name once something did
//    change it;
//  - (counted only) whether the entry is a cell some closure shares (a
//    `Share` of it was met before the read).
//
// The parser places names as it reads them; the binder places them again
// over the tree as it is after the optimizer, and a name whose two places
// differ goes by name. It also places what the parser leaves to be found
// by name because it cannot know it yet where it reads it: a closure's
// captured names, which become the closure's first parameters only once
// its body is read. A plain name it cannot place is still read and
// assigned by the register machine's own instructions (by name), not by
// the tree walker.
//
// Made by ScriptPrograms, which owns it; it only points into the tree (by
// node addresses) and is immutable once made, so runs on any thread read
// it. Linear in the tree's size, and so is every look-up of its decisions
// taken together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "knotwarden/engine/module/call_hash_map.hpp"

namespace knotwarden::engine {

struct Ast;
class CompileWatch;
class Expr;

namespace internal {

// What the binder decided for one name read or assigned.
struct BoundName {
  // From the scope's end (1 the newest entry); 0: by name at run time.
  std::uint32_t slot = 0;
};

class Binding {
 public:
  // The top level and every script function of the script's library;
  // within a compile, as far as its watch lets the walk go.
  static Binding of(const Ast& ast, CompileWatch* watch = nullptr);

  // The decision for a plain Variable node of the bound tree, where it
  // places the name otherwise than the parser did (a slot the parser did
  // not give, or by name where the two differ); nullopt where the parser's
  // place stands, and for a node it was not made of (a module's, an
  // `eval`'s, a qualified name). (Only those are kept: a script of 10^5
  // lines places nearly all its names as the parser did.)
  std::optional<BoundName> name(const Expr& variable) const {
    const BoundName* const found = names_.get(key_of(variable));
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  // Whether the read of a plain Variable node of the bound tree may find
  // a cell some closure shares: the variable is captured somewhere in its
  // entry's life (at a later pass of a loop too), is a closure's
  // parameter, or stands where the scope may change. False only for a
  // read the binder placed and knows to find a plain value; a node it was
  // not made of may find anything, and the caller asks it only of its own.
  bool may_be_cell(const Expr& variable) const { return cells_.contains(key_of(variable)); }

  // How the names of the tree were bound, for tests and listings.
  struct Counts {
    std::size_t slots = 0;         // placed, the parser's place confirmed
    std::size_t far_slots = 0;     // of those, beyond the node's short index
    std::size_t placed_here = 0;   // of those, left by the parser to its name
    std::size_t by_name = 0;       // known not to be in the tree's scope
    std::size_t dynamic = 0;       // within reach of a scope change
    std::size_t captured = 0;      // reads of a closure's shared cell
    std::size_t may_be_cells = 0;  // reads that may find a cell (may_be_cell)
    std::size_t disagreements = 0; // the parser placed it otherwise
    std::size_t declarations = 0;
    std::size_t shadowing_disagreements = 0;  // a declaration's shadowing
  };
  const Counts& counts() const { return counts_; }

 private:
  friend class Binder;
  // Keyed by the node's address (mixed, as the index takes its home from
  // the high bits, which addresses of one tree leave nearly the same): a
  // script's emitter asks of nearly every name it reads, so the look-up
  // costs the same at any length of the script.
  static std::uint64_t key_of(const Expr& e) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&e)) * 0x9e3779b97f4a7c15ULL;
  }
  // The first decision made for a node stands.
  void place(const Expr& e, BoundName b) {
    if (!names_.contains(key_of(e))) names_.insert_or_assign(key_of(e), b);
  }
  void may_find_cell(const Expr& e) { (void)cells_[key_of(e)]; }
  CallHashMap<BoundName> names_;
  // The reads that may find a cell.
  CallHashMap<bool> cells_;
  Counts counts_;
};

}  // namespace internal
}  // namespace knotwarden::engine
