#include "knotwarden/engine/eval/internal/emitter.hpp"

#include <algorithm>
#include <span>

namespace knotwarden::engine::internal::emitting {

// A function's body: one rewinding block whose value is the last
// statement's, handed back by Ret.
void Emitter::function_body(std::span<const Stmt> stmts) {
  branch(stmts, 0);
  emit(RegOp::Ret, nullptr).a = 0;
}

// A script's top-level list: no block of its own (the run's scope is
// the list's), its value the last statement's, handed back by Ret.
// Made whatever the list holds (a single call, too): the top level is
// always the machine's to run.
void Emitter::top_level(std::span<const Stmt> stmts) {
  top_level_ = true;
  statements(stmts.first(stmts.size() - 1));
  value_from_ = here();
  statement(stmts.back(), 0);
  emit(RegOp::Ret, nullptr).a = 0;
}

// One expression, its value handed back by Ret as a function's is.
void Emitter::expression(const Expr& e) {
  expr(e, 0);
  emit(RegOp::Ret, nullptr).a = 0;
}

// False for a body the program should not take.
bool Emitter::body(std::span<const Stmt> stmts) {
  pass_level_ = true;
  statements(stmts);
  flush();
  emit(RegOp::End, nullptr);
  return taken_ > 0;
}

Emitter::Made Emitter::made() const {
  return Made{p_.code.size(),
              p_.positions.size(),
              pending_at_,
              p_.site_count,
              p_.switch_tables.size(),
              p_.chain_links.size(),
              p_.chain_stack.size(),
              taken_,
              loop_ != nullptr ? loop_->breaks.size() : 0,
              loop_ != nullptr ? loop_->continues.size() : 0,
              loop_ != nullptr ? loop_->valued_breaks.size() : 0};
}

void Emitter::back_to(const Made& m) {
  p_.code.resize(m.code);
  p_.positions.resize(m.positions);
  pending_at_ = m.pending_at;
  p_.site_count = static_cast<std::uint32_t>(m.sites);
  p_.switch_tables.resize(m.tables);
  p_.chain_links.resize(m.links);
  p_.chain_stack.resize(m.stack);
  taken_ = m.taken;
  if (loop_ != nullptr) {
    loop_->breaks.resize(m.breaks);
    loop_->continues.resize(m.continues);
    loop_->valued_breaks.resize(m.valued_breaks);
  }
}

// The LeaveBlock of the block opened at `enter`. A block whose
// instructions are all the program's own, none of which declares or
// imports, has nothing to put back: it is never opened, and neither its
// end nor the ways a `break` or `continue` leaves it early (the
// LeaveBlocks marked with its depth in imm; an outer block's are the
// outer block's) close it. Each becomes a plain count, taken out at once
// where it carries none (calls run on frames of their own). Only a
// variable filter, which is told each declaration's block depth, could
// tell it was never opened.
void Emitter::leave(std::size_t enter) {
  emit(RegOp::LeaveBlock, nullptr);
  if (!o_.skip_plain_blocks) return;
  const auto depth = static_cast<std::int64_t>(opens_.size());
  for (std::size_t k = enter + 1; k + 1 < p_.code.size(); ++k) {
    const Insn& in = p_.code[k];
    if (!(in.op == RegOp::LeaveBlock && in.imm != 0) && may_leave_work(in.op)) return;
  }
  p_.code.back().imm = depth;
  const auto own = [depth](const Insn& in) { return in.op == RegOp::LeaveBlock && in.imm == depth; };
  p_.code[enter].op = RegOp::Count;
  for (std::size_t k = enter; k < p_.code.size(); ++k) {
    if (own(p_.code[k])) {
      p_.code[k].op = RegOp::Count;
      p_.code[k].imm = 0;
    }
  }
  // The counts that carry nothing from the block's start on taken out
  // while the block is emitted, and a loop's jumps to send on, the only
  // places kept elsewhere, moved with them.
  const CodeMoves to = drop_empty_counts(p_, enter);
  if (to.empty() || loop_ == nullptr) return;
  for (std::vector<std::size_t>* jumps : {&loop_->breaks, &loop_->continues, &loop_->valued_breaks}) {
    for (std::size_t& at : *jumps) at = at >= enter ? to[at - enter] : at;
  }
}

CodeMoves drop_empty_counts(Program& p, std::size_t from) {
  const auto empty = [](const Insn& in) { return in.op == RegOp::Count && in.counts == 0 && in.tail == 0; };
  if (std::ranges::none_of(std::span(p.code).subspan(from), empty)) return {};
  CodeMoves to;
  to.resize(p.code.size() - from + 1);
  auto kept = static_cast<std::uint32_t>(from);
  for (std::size_t i = from; i < p.code.size(); ++i) {
    to[i - from] = kept;
    if (!empty(p.code[i])) p.code[kept++] = p.code[i];
  }
  to[p.code.size() - from] = kept;
  p.code.resize(kept);
  for (std::size_t i = from; i < p.code.size(); ++i) {
    Insn& in = p.code[i];
    if (is_jump(in.op) && in.target >= from) in.target = to[in.target - from];
    move_raised_targets(in, [&](std::uint32_t at) { return at >= from ? to[at - from] : at; });
  }
  return to;
}

// A rewinding block's statements (an `if`'s branch, a block statement,
// a `while` loop's body), its value (unit for an empty one) into `value`
// where given; an empty one opens no block, as on the tree.
void Emitter::branch(std::span<const Stmt> stmts, std::optional<Reg> value) {
  if (stmts.empty()) {
    if (value) emit(RegOp::Drop, nullptr).a = *value;
    return;
  }
  ++blocks_;
  opens_.push_back(RegOp::LeaveBlock);
  const std::size_t enter = here();
  emit(RegOp::EnterBlock, nullptr);
  statements(stmts.first(stmts.size() - (value ? 1 : 0)));
  if (value) statement(stmts.back(), value);
  leave(enter);
  --blocks_;
  opens_.pop_back();
}

}  // namespace knotwarden::engine::internal::emitting
