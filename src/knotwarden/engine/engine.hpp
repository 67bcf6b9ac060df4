// The Engine: the settings and services of the vesk language that a compile
// and a run read (limits, language options, token settings, modules, import
// resolver, callbacks), and the string interner compiles and runs share. It
// sits above the syntax tree and the module container and below the parser
// and the evaluator, which both take an Engine. One Engine serves one thread;
// the modules it holds are shared read-only and must not change once held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/hash_index.hpp"
#include "knotwarden/engine/tokenizer/tokenizer.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"
#include "knotwarden/engine/types/position.hpp"
#include "knotwarden/engine/types/type_word.hpp"

namespace knotwarden::engine {

// Language option bits of the engine's 16-bit options word.
namespace lang_options {
inline constexpr std::uint16_t kIfAsExpression = 0x01;
inline constexpr std::uint16_t kSwitchAsExpression = 0x02;
inline constexpr std::uint16_t kLoopsAsExpressions = 0x04;
inline constexpr std::uint16_t kBlocksAsExpressions = 0x08;
inline constexpr std::uint16_t kClosuresAllowed = 0x10;
inline constexpr std::uint16_t kLoopsAllowed = 0x20;
inline constexpr std::uint16_t kShadowingAllowed = 0x40;
inline constexpr std::uint16_t kStrictVariables = 0x80;
// Registered functions never override the operators of primitive values.
inline constexpr std::uint16_t kFixedBuiltinOperators = 0x0200;
inline constexpr std::uint16_t kDefault = 0x027F;
}  // namespace lang_options

// Shares the most frequent short names and strings of a run: a text is
// stored from its second sighting on, at most `capacity` entries are kept.
// Sightings are remembered by whole hash in a direct-mapped table, not as
// bits of a filter: a script of 10^5 distinct names would fill a filter of
// bits, store every name on its first sighting and trim the table every few
// statements. The stored entries are found by an index of their hashes,
// and a table past its capacity drops half its entries at once: a long
// script whose names come and go pays a constant share a name for both, not
// a walk of the table at every sighting and every few statements.
class StringInterner {
 public:
  explicit StringInterner(std::size_t capacity) : capacity_(capacity) {}
  ImmutableString intern(std::string_view text);
  // The same for a caller that has the text's base::word_hash already; a
  // string the table does not share comes from `fresh` when given.
  ImmutableString intern(std::string_view text, std::uint64_t hash, CellBlockMaker* fresh = nullptr);
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  // How many times the table was trimmed since it was made.
  std::size_t trims_for_testing() const { return trims_; }
  // Back to the state of a new table of the same capacity, for the next
  // run of a kept engine: only the slots this run marked are cleared, so a
  // short run does not pay for zeroing the whole table of sightings.
  void reset();

 private:
  struct Entry {
    std::uint64_t hash;
    ImmutableString text;
  };
  // A text seen before: shared from the table (the first sighting, the
  // common case of a long script's names, takes no part of this).
  [[gnu::noinline]] ImmutableString intern_seen(std::string_view text, std::uint64_t hash, CellBlockMaker* fresh);
  // Once every capacity / 2 entries stored, out of the way of the sightings.
  [[gnu::cold]] void trim(std::uint64_t keep_hash);
  [[gnu::cold]] void index_entries();
  std::size_t capacity_;
  std::vector<Entry> entries_;  // insertion order
  // The entries' positions by their hash (no two entries share one), made
  // at the first entry.
  base::HashIndex index_;
  std::size_t trims_ = 0;
  static constexpr std::size_t kSeenSlots = 1024;
  std::uint64_t seen_[kSeenSlots] = {};
  // The slots marked since the last reset, while they fit; past that,
  // reset clears the whole table.
  static constexpr std::size_t kMarkedKept = 64;
  std::uint16_t marked_slots_[kMarkedKept];
  std::size_t marked_ = 0;
  bool in_use_ = false;
};

// The deepest nesting any depth setting allows: a limit of 0 ("no limit")
// or above this is held to it, so no script can drive the parser (or a walk
// over the tree it builds) into unbounded recursion.
inline constexpr std::uint64_t kMaxParseDepth = 256;

// The size text of the ErrorDataTooLarge of a run past its memory bound.
inline constexpr std::string_view kRunMemoryText = "Memory of the run";

// How far a compile optimizes the syntax tree: not at all, or with the folds
// that cannot change what a run does. `Full` folds no more than `Basic`,
// because calling a named function ahead of time could run an effect once
// instead of on every run.
enum class OptLevel : std::uint8_t { Off = 0, Basic = 1, Full = 2 };

class Module;
class ImportResolver;
class Expr;
struct EvalCallbackContext;

// A custom syntax: an expression form of the engine's user, led by a
// keyword. While a script is parsed, `next_segment` is shown the segments
// matched so far (the keyword first), the text of the next token when
// `wants_look_ahead` is set (else ""), and a state it may change; it
// answers the next segment to match, nothing when the form is complete, or
// a parse failure (reported at the next token's position). A segment is a
// literal token text or one of the markers "$ident$", "$symbol$",
// "$expr$", "$block$", "$inner$", "$func$", "$bool$", "$int$", "$float$",
// "$string$", "$token$" and "$raw$"; a segment of three or more characters
// starting with "$$" ends the form and is kept as its last input.
// `evaluate` runs the form with the inputs the markers parsed (evaluate
// them with eval_expression_tree) and the final state. A form that may
// declare or remove variables sets `scope_may_be_changed`, so that the
// parser resolves nothing across it.
struct CustomSyntaxDef {
  std::function<EngineResult<std::optional<ImmutableString>, ParseFailure>(
      std::span<const ImmutableString> segments, std::string_view look_ahead, Dynamic& state)>
      next_segment;
  std::function<EngineResult<Dynamic>(const EvalCallbackContext&, std::span<const Expr> inputs, const Dynamic& state)>
      evaluate;
  bool scope_may_be_changed = false;
  bool wants_look_ahead = false;
};

// A number no table of modules of this process was given before (never 0).
std::uint64_t next_module_table_stamp();

// A table of an engine's modules that counts its changes: it reads as the
// container it holds, and every change goes through edit(), which gives the
// table a new stamp. A copy keeps the stamp and a table moved from takes a
// new one, so two tables of one stamp hold the same modules, and whatever
// was found in a table may be kept by its stamp (a host call's memory).
// Not thread-safe, as the engine is not.
template <class Table>
class StampedModules {
 public:
  StampedModules() = default;
  StampedModules(const StampedModules&) = default;
  StampedModules& operator=(const StampedModules&) = default;
  StampedModules(StampedModules&& other) noexcept
      : table_(std::move(other.table_)), stamp_(std::exchange(other.stamp_, next_module_table_stamp())) {}
  StampedModules& operator=(StampedModules&& other) noexcept {
    table_ = std::move(other.table_);
    stamp_ = std::exchange(other.stamp_, next_module_table_stamp());
    return *this;
  }
  ~StampedModules() = default;

  // The table to change; the stamp is new from here on. Take it for the
  // change alone (a reference held on counts as one change).
  Table& edit() {
    stamp_ = next_module_table_stamp();
    return table_;
  }
  const Table& get() const { return table_; }
  std::uint64_t stamp() const { return stamp_; }

  auto begin() const { return table_.begin(); }
  auto end() const { return table_.end(); }
  auto rbegin() const { return table_.rbegin(); }
  auto rend() const { return table_.rend(); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  decltype(auto) front() const { return table_.front(); }
  decltype(auto) back() const { return table_.back(); }
  decltype(auto) operator[](std::size_t i) const { return table_[i]; }
  template <class Key>
  auto find(const Key& key) const {
    return table_.find(key);
  }
  template <class Key>
  decltype(auto) at(const Key& key) const {
    return table_.at(key);
  }
  template <class Key>
  std::size_t count(const Key& key) const {
    return table_.count(key);
  }
  template <class Key>
  bool contains(const Key& key) const {
    return table_.contains(key);
  }
  template <class Value>
  void push_back(Value&& v) {
    edit().push_back(std::forward<Value>(v));
  }

 private:
  Table table_;
  std::uint64_t stamp_ = next_module_table_stamp();
};

// A number no engine's syntax of this process had before (never 0): new
// with every engine and every syntax registered, and a moved-from engine
// takes a new one (its syntaxes went with the move). What was parsed under
// one stamp may be kept by it; an engine's address may not, since another
// engine of other syntaxes can be made where a dropped one was.
class SyntaxStamp {
 public:
  SyntaxStamp() = default;
  SyntaxStamp(SyntaxStamp&& other) noexcept : value_(std::exchange(other.value_, next_module_table_stamp())) {}
  SyntaxStamp& operator=(SyntaxStamp&& other) noexcept {
    value_ = std::exchange(other.value_, next_module_table_stamp());
    return *this;
  }
  SyntaxStamp(const SyntaxStamp&) = delete;
  SyntaxStamp& operator=(const SyntaxStamp&) = delete;
  ~SyntaxStamp() = default;
  void renew() { value_ = next_module_table_stamp(); }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = next_module_table_stamp();
};

namespace testing {
struct RoadsForTesting;
}  // namespace testing
namespace internal {
struct TreeWalk;
}  // namespace internal

// One of the evaluator's roads, on unless a test turned it off. Off, a run
// takes the general road that the programs are held equal to: an oracle
// for tests, slower by design, and no setting for a host. So only
// RoadsForTesting (eval/testing/roads.hpp, which production code may not
// include: `make layering`) can make one that is off; everything else
// reads it as a flag and copies it. One that is off carries the general
// walk of the tree (eval/internal/tree_walk.hpp), which is how that walk
// reaches a run: wherever the switch is copied to, the walk goes too.
class RoadSwitch {
 public:
  constexpr RoadSwitch() = default;
  constexpr operator bool() const { return walk_ == nullptr; }  // NOLINT(google-explicit-constructor): read as a flag
  // The general walk where the switch is off, else null.
  constexpr const internal::TreeWalk* general_walk() const { return walk_; }

 private:
  friend struct testing::RoadsForTesting;
  constexpr explicit RoadSwitch(const internal::TreeWalk* walk) : walk_(walk) {}
  const internal::TreeWalk* walk_ = nullptr;
};

class CompileWatch;  // parser/compile_watch.hpp

struct Engine {
  // Out of line for the same reason as Module's: building and tearing down
  // the members below is code that every file making an engine compiled again.
  Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  std::uint64_t depth_limit = 128;
  std::uint64_t function_depth_limit = 64;
  std::uint64_t max_array_size = 0;
  std::uint64_t max_map_size = 0;
  std::uint64_t function_limit = std::numeric_limits<std::uint64_t>::max();
  // Run-time limits: 0 operations means no limit; variables are refused at
  // or above max_variables.
  std::uint64_t max_operations = 0;
  std::uint64_t max_call_levels = 64;
  std::uint64_t max_variables = std::numeric_limits<std::uint64_t>::max();
  // The bytes a run may hold at once beyond what its thread held when it
  // began, as the process's counting allocator counts them (0: no bound).
  // Looked at with every operation; past it the run fails with
  // ErrorDataTooLarge naming kRunMemoryText. Without the counting
  // allocator in the process nothing is counted and nothing is bounded.
  std::uint64_t max_run_memory = 0;
  // Imports of one run; refused at or above it.
  std::uint64_t max_modules = std::numeric_limits<std::uint64_t>::max();
  std::uint16_t options = lang_options::kDefault;
  // The level `compile` optimizes at; text compiled by a run's `eval` is
  // never optimized.
  OptLevel optimization_level = OptLevel::Basic;
  TokenSettings tokens;  // string size limit, custom keywords, disabled symbols, mapper
  std::set<std::string, std::less<>> static_modules;
  std::unique_ptr<StringInterner> interner;
  // Custom syntaxes by leading keyword: changed through
  // register_custom_syntax, which renews syntax_stamp.
  std::map<std::string, CustomSyntaxDef, std::less<>> custom_syntax_map;
  SyntaxStamp syntax_stamp;

  // Run-time services. Global modules are searched first to last by
  // unqualified calls; registered static modules answer m::f() and m::x
  // (install them with install_static_module, which also tells the parser
  // their names).
  // Changed through edit() only (see StampedModules).
  StampedModules<std::vector<std::shared_ptr<const Module>>> global_modules;
  StampedModules<std::map<std::string, std::shared_ptr<const Module>, std::less<>>> static_module_table;
  // Operators on primitive values are computed before any function lookup.
  bool fast_operators = true;
  // A script's top-level list, its functions and its loops compiled to
  // flat register programs (placed locals by slot, typed operators,
  // declarations, assignments, `if`, `try`, returns, and calls from one
  // program to another that make no native frame), made by compile() and
  // kept with the script for every run, with the call sites' answers they
  // keep. Off (tests only, see RoadSwitch), every script takes the general
  // road, which the programs are held equal to: the same values, errors,
  // positions and operation counts.
  RoadSwitch fast_roads = {};
  // Called with the count at every progress_interval-th counted operation
  // (at every one with the interval 1; 0 counts as 1); a value ends the run
  // with ErrorTerminated carrying it. A callback that only needs a look now
  // and then sets a larger interval: the operations in between then cost
  // nothing extra.
  // A compile asks it too, with the count 0, every CompileWatch::kInterval
  // tokens, statements and expressions it reads, folds or makes programs
  // of, so that a long compile ends as a run would.
  std::function<std::optional<Dynamic>(std::uint64_t)> progress_callback;
  std::uint64_t progress_interval = 1;
  // The watch of the compile under way on this engine, if any: the parser,
  // the optimizer and the making of the programs ask it
  // (parser/compile_watch.hpp).
  CompileWatch* compile_watch = nullptr;
  // Asked at every run-time `let`/`const` (run time, name, block depth,
  // constant, already in scope): false refuses the variable.
  std::function<EngineResult<bool>(bool, std::string_view, std::uint64_t, bool, bool,
                                               const EvalCallbackContext&)>
      var_def_filter;
  // Asked before the scope for every unqualified variable (name, slot
  // index): a value answers the read (read-only), nothing goes on.
  std::function<EngineResult<std::optional<Dynamic>>(std::string_view, std::uint64_t,
                                                                 const EvalCallbackContext&)>
      variable_resolver;
  // Finds the modules `import` names; without one every import fails.
  std::shared_ptr<ImportResolver> module_resolver;
  // Copied into each run's user tag when the run starts; the evaluator
  // itself never reads it.
  Dynamic default_tag;
  // The runs' own: the user tag of the last run that ended with it still
  // equal to default_tag, which the next run takes instead of a copy (a
  // custom value's copy is a box made at every run and freed at its end).
  // A run that finds it different copies default_tag as before.
  Dynamic spare_run_tag;
  // Reads a JSON text into script values for `parse_json`: the host's one
  // JSON reader, installed by the area that may use it (the engine stands
  // below the value model). Without one, parse_json fails. The error text
  // is the reader's message with its place in the text.
  std::function<EngineResult<Dynamic, std::string>(std::string_view)> json_reader;
  // Rewrites the texts of an error that a try statement catches (the type
  // names its message quotes) as the host shows them when a run fails, so
  // that a caught error reads as an uncaught one. Without one the caught
  // map holds the engine's own texts.
  std::function<void(EvalAltResult&)> caught_error_texts;
  std::function<void(std::string_view)> print_callback;
  std::function<void(std::string_view text, std::optional<std::string_view> source, Position pos)> debug_callback;

  // The engine the system builds for a script run: interner of 256, the
  // reserved-word mapper, the given string/array/map limits.
  static Engine for_scripts(std::uint64_t max_string_size = 16 * 1024 * 1024,
                            std::uint64_t max_array_size = 100000,
                            std::uint64_t max_map_size = 100000);
  ImmutableString intern(std::string_view text);
  // The same for a caller that has the text's base::word_hash already (the
  // parser hashes each name once for all its look-ups); a string not shared
  // comes from `fresh` when given.
  ImmutableString intern(std::string_view text, std::uint64_t hash, CellBlockMaker* fresh = nullptr);

  // Registers a custom syntax under its leading keyword, replacing one of
  // the same keyword. A keyword that is not a plain identifier (a symbol, a
  // keyword of the language) becomes a custom keyword of the token stream.
  // Fails with ImproperSymbol for an empty keyword or a marker.
  EngineResult<void, ParseFailure> register_custom_syntax(std::string_view keyword, CustomSyntaxDef def);
  // The common form: a fixed list of segments, the keyword first. Markers
  // other than those above are refused, and so is a segment after a "$$"
  // segment.
  EngineResult<void, ParseFailure> register_custom_syntax(
      std::span<const std::string_view> segments, bool scope_may_be_changed,
      std::function<EngineResult<Dynamic>(const EvalCallbackContext&, std::span<const Expr>, const Dynamic&)>
          evaluate);
};

// Whether the program overrides a native function: the name-and-arity hash
// with these argument types is registered in a global module that is not
// part of the standard library, or in a static module's index. Constant
// folding of an operator leaves such a call to run time.
bool has_native_fn_override(const Engine& engine, std::uint64_t name_arity_hash,
                            std::span<const TypeWord> arg_types);

}  // namespace knotwarden::engine
