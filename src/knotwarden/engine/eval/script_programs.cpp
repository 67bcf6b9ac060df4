#include "knotwarden/engine/eval/internal/script_programs.hpp"

#include <utility>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/internal/keyword_names.hpp"
#include "knotwarden/engine/eval/internal/syntax_walk.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/parser/compile_watch.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine::internal {

namespace {

// A program of the table: its sites numbered on from `sites`, kept by
// each run rather than by the program.
std::unique_ptr<Program> numbered(std::unique_ptr<Program> p, std::atomic<std::uint32_t>& sites,
                                  const ScriptPrograms& table) {
  if (p == nullptr) return p;
  p->site_base = sites.fetch_add(p->site_count, std::memory_order_acq_rel);
  p->numbering = &sites;
  p->table = &table;
  return p;
}

}  // namespace

std::optional<ProgramRoad> program_road(const Engine& engine) {
  // As the run decides them: declarations are the program's where no
  // filter is asked and shadowing is allowed; under a resolver, which
  // answers names before the scope does, every name goes by name.
  if (!engine.fast_roads) return std::nullopt;
  ProgramRoad road;
  road.options.names_by_name = static_cast<bool>(engine.variable_resolver);
  road.options.operators = engine.fast_operators;
  road.options.declarations = !engine.var_def_filter && (engine.options & lang_options::kShadowingAllowed) != 0;
  road.options.special_call_name = &maybe_keyword_name;
  road.options.skip_plain_blocks = !engine.var_def_filter;
  road.key = 1u | (road.options.operators ? 2u : 0u) | (road.options.declarations ? 4u : 0u) |
             (road.options.skip_plain_blocks ? 8u : 0u) | (road.options.names_by_name ? 16u : 0u);
  return road;
}

std::shared_ptr<const ScriptPrograms> ScriptPrograms::of(const Ast& ast, const Engine& engine) {
  std::optional<ProgramRoad> road = program_road(engine);
  if (!road) return nullptr;
  std::shared_ptr<const ScriptPrograms> held = ast.programs.get();
  if (held != nullptr && held->key() == road->key && held->body() == ast.body.data() && held->size() == ast.body.size()) {
    return held;
  }
  // Within a compile, the programs are made as far as its watch lets them
  // go; a compile stopped meanwhile keeps none (and fails).
  road->options.watch = engine.compile_watch;
  held = make(ast, *road);
  if (road->options.watch != nullptr && road->options.watch->stopped()) return nullptr;
  ast.programs.set(held);
  return held;
}

std::shared_ptr<const ScriptPrograms> ScriptPrograms::make(const Ast& ast, const ProgramRoad& road,
                                                           const ScriptPrograms* outer) {
  auto t = std::make_shared<ScriptPrograms>(road);
  if (outer != nullptr) {
    t->sites_ = outer->sites_;
    t->outer_ = outer;
  }
  t->fill(ast);
  t->name_in_functions(t);
  return t;
}

std::shared_ptr<const ScriptPrograms> ScriptPrograms::make(const ScriptFnDef& def, const ProgramRoad& road) {
  auto t = std::make_shared<ScriptPrograms>(road);
  // (No binding: its names go where the parser placed them.)
  const std::span<const Stmt> body = def.body.statements;
  t->functions_.insert_or_assign(key_of(def), numbered(emit_function_body(body, t->options_), *t->sites_, *t));
  t->take_nested(body);
  return t;
}

void ScriptPrograms::name_in_functions(const std::shared_ptr<const ScriptPrograms>& self) const {
  for (const std::shared_ptr<const ScriptFnDef>& def : defs_) def->programs.set_script(self);
}

std::shared_ptr<const ScriptPrograms::EvalText> ScriptPrograms::eval_text(std::string_view text,
                                                                         Engine& engine) const {
  // (A text's `eval` keeps its text with the script, under one bound.)
  if (outer_ != nullptr) return outer_->eval_text(text, engine);
  const std::lock_guard lock(texts_mutex_);
  if (const auto it = texts_.find(text); it != texts_.end()) {
    return it->second.syntax_stamp == engine.syntax_stamp.value() ? it->second.text : nullptr;
  }
  if (texts_.size() >= kKeptTexts || text_bytes_ + text.size() > kKeptTextBytes) return nullptr;
  const std::optional<ProgramRoad> road = program_road(engine);
  if (!road || road->key != key_) return nullptr;
  auto compiled = parse_script(engine, text);
  if (!compiled || has_functions(*compiled) || compiled->body.empty()) return nullptr;
  auto kept = std::make_shared<EvalText>();
  kept->ast = std::make_unique<Ast>(std::move(*compiled));
  kept->programs = make(*kept->ast, *road, this);
  text_bytes_ += text.size();
  texts_.emplace(std::string(text), KeptText{engine.syntax_stamp.value(), kept});
  return kept;
}

void ScriptPrograms::fill(const Ast& ast) {
  ScriptPrograms* const t = this;
  CompileWatch* const watch = t->options_.watch;
  t->binding_ = Binding::of(ast, watch);
  t->options_.binding = &t->binding_;
  const EmitOptions& options = t->options_;
  t->body_ = ast.body.data();
  t->size_ = ast.body.size();
  t->top_level_ = numbered(emit_top_level(ast.body, options), *t->sites_, *t);
  t->take_nested(ast.body);
  if (ast.lib) {
    t->defs_ = ast.lib->script_functions_in_any_order();
    t->functions_.reserve(t->defs_.size());
    for (const std::shared_ptr<const ScriptFnDef>& def : t->defs_) {
      if (watch != nullptr && watch->stopped()) break;
      const std::span<const Stmt> body = def->body.statements;
      t->functions_.insert_or_assign(key_of(*def), numbered(emit_function_body(body, options), *t->sites_, *t));
      t->take_nested(body);
    }
  }
  // The loop bodies made later are made in their runs, with no compile
  // around them.
  t->options_.watch = nullptr;
}

ScriptPrograms::Found ScriptPrograms::function(const ScriptFnDef& def) const {
  const std::unique_ptr<Program>* const found = functions_.get(key_of(def));
  if (found == nullptr) return outer_ != nullptr ? outer_->function(def) : Found{};
  return {true, found->get()};
}

ScriptPrograms::Found ScriptPrograms::loop_body(std::span<const Stmt> body) const {
  {
    const std::lock_guard lock(bodies_mutex_);
    if (const auto it = bodies_.find(body.data()); it != bodies_.end()) {
      LazyBody& lazy = it->second;
      if (!lazy.made) {
        lazy.program = numbered(emit_loop_body(body, options_), *sites_, *this);
        lazy.made = true;
      }
      return {true, lazy.program.get()};
    }
  }
  return outer_ != nullptr ? outer_->loop_body(body) : Found{};
}

namespace {

// The walk's pass that takes each loop and each input it meets.
struct NestedPass : SyntaxPass {
  ScriptPrograms& table;
  void loop(const Stmt& s) { table.take_loop(s); }
  void custom(const CustomExpr& node) {
    for (const Expr& input : node.inputs) table.take_input(input);
  }
  void imported(const ImportNode& node) { table.take_input(node.path); }
};

}  // namespace

void ScriptPrograms::take_nested(std::span<const Stmt> stmts) {
  NestedPass pass{{}, *this};
  SyntaxWalk<NestedPass>(pass, options_.watch).statements(stmts);
}

// An expression the run evaluates on its own (an import's path, a custom
// syntax's input, which its evaluation function asks for) as a program.
void ScriptPrograms::take_input(const Expr& input) {
  inputs_.try_emplace(&input, numbered(emit_expression(input, options_), *sites_, *this));
}

ScriptPrograms::Found ScriptPrograms::input(const Expr& input) const {
  if (const auto it = inputs_.find(&input); it != inputs_.end()) return {true, it->second.get()};
  return outer_ != nullptr ? outer_->input(input) : Found{};
}

// The room for a `for` loop body's program: a loop over an iterator runs
// its body pass by pass (the machine's other loops are the programs' own).
void ScriptPrograms::take_loop(const Stmt& s) {
  if (s.kind() != StmtKind::For) return;
  const std::span<const Stmt> body = s.as<ForNode>().flow.body.statements;
  if (!body.empty()) bodies_.try_emplace(body.data());
}

}  // namespace knotwarden::engine::internal
