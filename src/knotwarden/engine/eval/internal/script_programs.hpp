// The register programs of one compiled script, kept with it as its tree
// is: the top-level list, every script function of its library, every
// `for` loop body of both and every expression a run evaluates on its own
// (an import's path, a custom syntax's input), made once for one road (the
// emitter's options) and shared by every run of the script, on any thread.
// A run finds a program here by the node it was made of. A module's script
// and a tree built by hand have tables of their own, made at the module's
// load or the tree's first run; a function met outside its script's table
// finds its table through its definition (ScriptFnDef::programs), or has
// one of its own made (make(def, road)).
//
// The texts the script's runs `eval` are kept here too, up to a bound, each
// as its tree and a table of its own made by the same rules (its sites in
// the script's numbering, what it does not know asked of the script's), so
// that a text is parsed and its programs made once for every run.
//
// What a run changes as a program runs, its call sites, is the run's own:
// the programs here number their sites from their own `site_base`, one
// numbering for the whole table, and each run keeps `site_count()` sites.
//
// Made whole before any run sees it, but for the programs of `for` loop
// bodies run pass by pass, which are made at their first run, under the table's lock, and then
// kept, and the texts' tables, made at their first `eval` under a lock of
// their own and then kept; nothing else in the table changes after it is
// made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/engine/eval/internal/binder.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/module/call_hash_map.hpp"

namespace knotwarden::engine {

struct Ast;
struct Engine;
struct FlowControl;
class Expr;
class Module;
class Stmt;
struct ScriptFnDef;

namespace internal {

// The road an engine runs register programs on, where it runs any: what
// the emitter may take there, and the key that names the road.
struct ProgramRoad {
  EmitOptions options;
  std::uint32_t key = 0;
};
std::optional<ProgramRoad> program_road(const Engine& engine);

class ScriptPrograms {
 public:
  // The programs of `ast` for a road: `key` names the road (the run
  // compares it with its own), `options` are what the emitter may take
  // on it. For an `eval`'d text of the script `outer` holds the programs
  // of: its sites numbered on in the outer numbering, and the nodes it
  // does not know looked up there.
  static std::shared_ptr<const ScriptPrograms> make(const Ast& ast, const ProgramRoad& road,
                                                    const ScriptPrograms* outer = nullptr);
  // The programs of one function alone, which it owns (it holds no
  // pointer to the function, which is then not kept from going).
  static std::shared_ptr<const ScriptPrograms> make(const ScriptFnDef& def, const ProgramRoad& road);
  // The programs of `ast` for the engine's road as the script holds them,
  // made now and left with the script where it holds none for that road
  // (or for another list); null where the engine runs no programs.
  static std::shared_ptr<const ScriptPrograms> of(const Ast& ast, const Engine& engine);

  ScriptPrograms(const ScriptPrograms&) = delete;
  ScriptPrograms& operator=(const ScriptPrograms&) = delete;

  std::uint32_t key() const { return key_; }
  // The top-level list it was made of, where it was then: a run of a list
  // that is no longer there makes its own.
  const void* body() const { return body_; }
  std::size_t size() const { return size_; }

  // What the table holds for a node: whether the node is one of the
  // script's (else the run asks another table), and its program (null
  // where it stays on the tree).
  struct Found {
    bool known = false;
    const Program* program = nullptr;
  };
  const Program* top_level() const { return top_level_.get(); }
  Found function(const ScriptFnDef& def) const;
  // A loop body's program of one pass, made at its first asking.
  Found loop_body(std::span<const Stmt> body) const;
  // An import's path or a custom syntax's input.
  Found input(const Expr& input) const;

  // Where the script's names are, as its programs were made with them.
  const Binding& binding() const { return binding_; }

  // An `eval`'d text's tree and programs, as kept for every run of the
  // script that evaluates the same text on the same engine with the same
  // syntaxes: made at the first asking while fewer than kKeptTexts texts of
  // kKeptTextBytes in all are kept, and kept as long as the script's
  // programs are. Null for a text not kept, one that does not compile or
  // holds functions, and a text first kept for another engine or other
  // syntaxes: the run parses those itself.
  struct EvalText {
    std::unique_ptr<Ast> ast;
    std::shared_ptr<const ScriptPrograms> programs;
  };
  std::shared_ptr<const EvalText> eval_text(std::string_view text, Engine& engine) const;
  static constexpr std::size_t kKeptTexts = 256;
  static constexpr std::size_t kKeptTextBytes = std::size_t{256} << 10;

  // The sites a run keeps for the programs made so far (the body
  // programs made later number theirs after these).
  std::uint32_t site_count() const { return sites_->load(std::memory_order_acquire); }
  // What its programs name as their numbering (Program::numbering).
  const void* numbering() const { return sites_.get(); }

  explicit ScriptPrograms(const ProgramRoad& road)
      : options_(road.options), key_(road.key), sites_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

 private:
  void fill(const Ast& ast);
  // Each of its functions names this table as where its program is.
  void name_in_functions(const std::shared_ptr<const ScriptPrograms>& self) const;
  static std::uint64_t key_of(const ScriptFnDef& def) {
    // The index takes its home from the high bits, which an address alone
    // leaves the same for every function.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&def)) * 0x9e3779b97f4a7c15ULL;
  }
  // Every loop and input of the statements, each as the walk of the tree
  // meets it.
  void take_nested(std::span<const Stmt> stmts);
 public:
  // (For that walk.)
  void take_loop(const Stmt& s);
  void take_input(const Expr& input);

 private:

  // Before the options that point at it.
  Binding binding_;
  EmitOptions options_;
  std::uint32_t key_ = 0;
  const void* body_ = nullptr;
  std::size_t size_ = 0;
  // The functions keyed here, held so that no other function comes to
  // stand at one of their addresses (their library is the script's to
  // change while it alone holds it).
  std::vector<std::shared_ptr<const ScriptFnDef>> defs_;
  std::unique_ptr<Program> top_level_;
  // By the function's address (mixed: see `key_of`), one entry a function
  // in one vector.
  CallHashMap<std::unique_ptr<Program>> functions_;
  // Every loop body of the script, its program made at its first asking.
  struct LazyBody {
    bool made = false;
    std::unique_ptr<Program> program;
  };
  mutable std::mutex bodies_mutex_;
  mutable std::unordered_map<const void*, LazyBody> bodies_;
  std::unordered_map<const Expr*, std::unique_ptr<Program>> inputs_;
  // One numbering for the script's sites and its texts'.
  std::shared_ptr<std::atomic<std::uint32_t>> sites_;
  // A text's table: the script's, which owns it.
  const ScriptPrograms* outer_ = nullptr;
  // Kept for the syntaxes it was parsed under, by their stamp: an engine's
  // address is no key, as an engine of other syntaxes can be made where a
  // dropped one was.
  struct KeptText {
    std::uint64_t syntax_stamp = 0;
    std::shared_ptr<const EvalText> text;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex texts_mutex_;
  mutable std::unordered_map<std::string, KeptText, TextHash, std::equal_to<>> texts_;
  mutable std::size_t text_bytes_ = 0;
};

}  // namespace internal
}  // namespace knotwarden::engine
