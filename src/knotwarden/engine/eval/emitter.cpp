#include "knotwarden/engine/eval/internal/emitter.hpp"

namespace knotwarden::engine::internal::emitting {

// A function's body: one rewinding block whose value is the last
// statement's, handed back by Ret.
void Emitter::function_body(std::span<const Stmt> stmts) {
  open_block();
  const std::size_t enter = here();
  emit(RegOp::EnterBlock, nullptr);
  statements(stmts.first(stmts.size() - 1));
  value_statement(stmts.back(), 0);
  leave(enter);
  close_block();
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
  value_statement(stmts.back(), 0);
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
// instructions are all the program's own, none of which declares,
// imports or leaves it early, has nothing to put back: both become
// plain counts, taken out at once where they carry none (calls run on
// frames of their own). Only a variable filter, which is told each
// declaration's block depth, could tell it was never opened.
void Emitter::leave(std::size_t enter) {
  emit(RegOp::LeaveBlock, nullptr);
  if (!o_.skip_plain_blocks) return;
  for (std::size_t k = enter + 1; k + 1 < p_.code.size(); ++k) {
    if (may_leave_work(p_.code[k].op)) return;
  }
  if (p_.code.back().counts == 0) {
    // Whatever jumps to its end reaches what comes next.
    p_.code.pop_back();
  } else {
    p_.code.back().op = RegOp::Count;
  }
  if (p_.code[enter].counts == 0) {
    take_out(enter);
  } else {
    p_.code[enter].op = RegOp::Count;
  }
}

// The instruction at k taken out while its block is emitted: what was
// after it moves down one, and so do the jumps to it (those to k reach
// what is now there). Nothing before k jumps past it yet, and a loop's
// jumps to send on are the only places kept elsewhere.
void Emitter::take_out(std::size_t k) {
  p_.code.erase(p_.code.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t i = k; i < p_.code.size(); ++i) {
    Insn& in = p_.code[i];
    if (is_jump(in.op) && in.target > k) --in.target;
    move_raised_targets(in, [k](std::uint32_t at) { return at > k ? at - 1 : at; });
  }
  if (loop_ == nullptr) return;
  for (std::size_t& at : loop_->breaks) at -= at > k ? 1 : 0;
  for (std::size_t& at : loop_->continues) at -= at > k ? 1 : 0;
}

// Whether the instruction may leave something for its block to put
// back: an entry, a cache level, an import, a search mode.
bool Emitter::may_leave_work(RegOp op) {
  switch (op) {
    case RegOp::EvalOfText:  // (a text run in this scope)
    case RegOp::QualifiedCall:  // (a module's function, which the tree called)
    case RegOp::KeywordCall:
    case RegOp::Spilled:
    case RegOp::Method:  // (the tree's chain road, which may run a script in this scope)
    case RegOp::PtrCall:
    case RegOp::Push:
    case RegOp::PushEntry:
    case RegOp::PushItem:
    case RegOp::Window:
    case RegOp::Untaken:
    case RegOp::Custom:
    case RegOp::ThisProp:
    case RegOp::ThisAssign:
    case RegOp::ElementAssign:
    case RegOp::ChainAssign:
    case RegOp::PathAssign:
    case RegOp::PathRead:
    case RegOp::ImportModule:
    case RegOp::ExportName:
    case RegOp::AssignValue:
    case RegOp::ThisBound:
    case RegOp::VarRoom:
    case RegOp::Declare:
    case RegOp::DeclareGeneral:
    case RegOp::EnterBlock:
    case RegOp::LeaveBlock:
    case RegOp::EnterTry:
    case RegOp::LeaveTry:
    case RegOp::EndCatch:
    case RegOp::ForRoom:
    case RegOp::ForPrep:
    case RegOp::ForLoop:
    case RegOp::ForEnd:
    case RegOp::LoopOpen:
    case RegOp::LoopClose: return true;
    default: return false;
  }
}

// A rewinding block's statements (an `if`'s branch, a block statement,
// a `while` loop's body); an empty one opens no block, as on the tree.
void Emitter::branch(std::span<const Stmt> stmts) {
  if (stmts.empty()) return;
  open_block();
  const std::size_t enter = here();
  emit(RegOp::EnterBlock, nullptr);
  statements(stmts);
  leave(enter);
  close_block();
}

}  // namespace knotwarden::engine::internal::emitting
