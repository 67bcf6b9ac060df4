// The register program of a loop's body, a script function's body or a script's
// top-level list: its statements turned into a flat list of typed
// instructions that one dispatch loop in the evaluator runs (see
// Run::run_frames in run_programs.cpp). Placed locals are read and written
// through their slots in the run's scope (frames are windows on it), names
// the binder (binder.hpp) cannot place, and every name under a host
// resolver, by name by the same instructions; operands live in the
// frame's registers, and a piece with no room left in them is made on a
// frame of its own (a Window, see spilled_values.hpp). The program only points into the syntax
// tree it was made from, which must outlive it; it is immutable once made.
// The compiled script keeps the programs of its own nodes for all its runs
// (see ScriptPrograms; each run then holds their call sites itself); a run
// makes its own for nodes from elsewhere.
//
// Every instruction counts, before it acts, the operations the tree would
// have counted between the previous instruction's effect and its own, at
// the positions the tree counts them (so the operation limit, the progress
// callback and their errors fall where they fall on the tree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/tokenizer/token.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

class CompileWatch;
class Expr;
class Module;
class Stmt;

namespace internal {

class Binding;

// One row per instruction: its name in a listing and its cost, the
// operations it makes itself as it acts, as the general road makes them
// for its node (a script function's call, a chain read or pushed in
// place). The dispatch loop charges the cost with the counts the
// instruction carries, in one place (see Insn::charge); where they do not
// fit, or where the instruction leaves its node to the general road, that
// road makes them as it goes. The counts of the nodes the tree enters on
// its way (a statement, an operator, an operand) are no instruction's
// cost: they travel with the instruction that comes next in the order the
// tree makes them, so an operator's count precedes its operands'.
//
// The third column is the instruction's heat in the dispatch loop: `hot`
// gives it a target of its own in the loop's table, `rare` reaches it
// through the one cold entry (see run_programs.cpp for why the set of
// targets stays fixed). A new instruction is `rare` until a measurement
// shows that it must be `hot`. The fourth says which registers it uses
// (see RegUse), the fifth whether it may leave something for its block
// to put back (an entry, a cache level, an import, a search mode: a text
// run in this scope, a module's function or a chain road the tree calls,
// which may run a script there): `leaves` or `keeps`.
#define KW_REGISTER_OPS(X)                                                                     \
  X(Count, 0, hot, None, keeps)      /* only the counts it carries (before a jump, a label or the end) */       \
  X(Const, 0, hot, Dst, keeps)      /* dst = a scalar literal (an integer's in imm; b: a float's bits in imm, or 2: a bool's) */ \
  X(Local, 0, hot, Dst, keeps)      /* dst = a local by its slot, by name where it has none (target 0) or once \
                      the slot may not hold (b: unshared) */                                   \
  X(ThisProp, 3, rare, Dst, leaves)   /* dst = `this.name`: a map's entry read as the chain reads it, else on to target, the chain's read from `this`, which comes back after it */ \
  X(Binary, 0, hot, Operands, keeps)     /* dst = a op b: integers in place, anything else the operator's road */   \
  X(TestBinary, 0, hot, Operands, keeps) /* Binary as an `if`'s test: on to target when it is false, a bool */     \
  /* Binary and TestBinary of an integer operator, typed by where their operands are (a      \
     slot and a literal, two registers, two slots, a register and a literal): integers are   \
     computed without asking where to read; anything else goes the way Binary goes */        \
  X(BinarySI, 0, hot, Operands, keeps) X(BinaryRR, 0, hot, Operands, keeps)                             \
  X(BinarySS, 0, hot, Operands, keeps) X(BinaryRI, 0, hot, Operands, keeps)                             \
  /* Binary and TestBinary of a slot or a register and a float literal (its bits in imm): \
     floats (or an integer and the float) computed in place, anything else as Binary */   \
  X(BinarySF, 0, hot, Operands, keeps) X(BinaryRF, 0, hot, Operands, keeps)                             \
  X(TestSI, 0, hot, Operands, keeps) X(TestRR, 0, hot, Operands, keeps)                                 \
  X(TestSS, 0, hot, Operands, keeps) X(TestRI, 0, hot, Operands, keeps)                                 \
  X(TestSF, 0, hot, Operands, keeps) X(TestRF, 0, hot, Operands, keeps)                                 \
  X(Unary, 0, hot, DstA, keeps)      /* dst = op a */                                                           \
  X(Call, 1, hot, DstValues, keeps)       /* dst = a script function called with b arguments from a (framed_call_rest's count) */ \
  X(Method, 2, hot, DstValues, leaves)     /* dst = a local's method called with b arguments from a (the chain's root and the call) */ \
  X(PtrCall, 2, hot, DstValues, leaves)    /* Method of `call`: the local's function pointer called, its script function \
                      on a frame of the machine where it can be, else as Method; kb not   \
                      Register: a step of `call(f, ...)` of a placed local (FnPtrOnly's, \
                      KeywordCall's and its callee's entry count) */                       \
  X(Push, 5, hot, Dst, leaves)       /* dst = `local.m(a)` of a placed local or an integer (imm), the local at     \
                      `local`: the item onto the array in place where the call's site holds a  \
                      method that appends (the expression's counts and its chain's), else on   \
                      to target, the expression's own road (a local's Method, a ChainRead),    \
                      which comes back after it */                                             \
  X(PushEntry, 7, hot, Dst, leaves)  /* Push onto `local.name` of a map (a link more to count) */                \
  X(PushItem, 8, hot, Dst, leaves)   /* Push onto `local[i]` of an array, i a placed local or an integer literal \
                      (read from the node; a link and its index more to count) */              \
  X(Drop, 0, hot, A, keeps)       /* a register emptied: a value dropped, or unit */                         \
  X(Unshare, 0, rare, A, keeps)    /* a statement's value out of any shared cell */                           \
  X(ThisAssign, 0, rare, A, leaves) /* `this.name op= a`: the chain's assignment of a (the statement's count before a); \
                      where node is a declaration a variable filter or a scope without        \
                      shadowing judges: its name judged, before its value is made, as the     \
                      general road judges it (DeclareGeneral then makes it). It shares this   \
                      instruction: one of its own, or a case more in the statement road's     \
                      step, re-laid code that hot shapes run (nested sums, index chains and   \
                      closures made 3-8% slower) */                                            \
  X(ElementAssign, 0, rare, AB, leaves) /* an element's assignment (see ElementAssignment) of a, the index in b:  \
                      the run's element road, its links' counts and the rest the run's */      \
  X(VarRoom, 0, hot, None, leaves)    /* a declaration's statement: room for one more variable */                \
  X(Declare, 0, hot, A, leaves)    /* the declared variable pushed with the value in a (b: the entry owns its name) */ \
  X(Assign, 0, hot, Operand, keeps)     /* a local assigned or changed by a, found as Local finds it (the            \
                      statement's count, the target's) */                                      \
  /* Assign of an integer op-assignment, typed by where its value is (a slot, a register, a   \
     literal): an integer local changed by an integer without asking where to read; anything \
     else goes the way Assign goes */                                                         \
  X(AssignS, 0, hot, Operand, keeps) X(AssignR, 0, hot, Operand, keeps) X(AssignI, 0, hot, Operand, keeps)                                                   \
  X(JumpIfFalse, 0, hot, A, keeps) /* on to target where a is false; a must be a bool */  \
  X(Switch, 0, hot, A, keeps)     /* a `switch` on the item in a: on to the Jump after it of the case chosen  \
                      (the cases' own order), or to the last of them for none */              \
  X(Jump, 0, hot, None, keeps)                                                                                   \
  X(EnterBlock, 0, hot, None, leaves) /* a rewinding block opened (its depth, what it puts back) */              \
  X(LeaveBlock, 0, hot, None, leaves)                                                                             \
  X(EnterTry, 0, hot, None, leaves)   /* a `try`'s failures caught from here on, the `catch` at target (node: the \
                      statement) */                                                             \
  X(LeaveTry, 0, hot, None, leaves)   /* the innermost `try` done with */                                         \
  X(EndCatch, 0, rare, None, leaves)   /* the innermost `catch` done with: its caught variable gone */             \
  X(ForRoom, 0, hot, None, leaves)    /* a `for` loop's room for its variable and its counter (node: the loop) */ \
  X(ForPrep, 0, hot, A, leaves)    /* a `for` loop over the item in a: its passes from the next instruction    \
                      where it is an integer range with any, else the tree's loop over it and  \
                      on to target */                                                           \
  X(ForLoop, 0, hot, None, leaves)    /* the innermost `for` loop's pass done: its next (the variable's number,   \
                      the counter's count), at target, or on (a: the                         \
                      pass left nothing to put back; b: the loop's place among the frame's     \
                      open `try`s and loops) */                                                \
  X(ForEnd, 0, hot, None, leaves)     /* the innermost `for` loop done with: its variable gone */                 \
  X(Ret, 0, hot, A, keeps)        /* a function's value a (b: out of any shared cell) to its caller */       \
  X(End, 0, hot, None, keeps)        /* a loop body's pass done, or a Window's piece (spilled_values.hpp) */    \
  /* The statement road: what the tree's statements did that the machine now does itself */   \
  X(DeclareGeneral, 0, rare, A, leaves) /* a declaration Declare does not make (a constant, an exported one, one \
                      reusing an entry: the node's flags and index) of the value in a, as the \
                      general road declares it */                                              \
  X(Raise, 0, rare, A, keeps)      /* the statement's failure with the value in a: a `throw`, a `return` no     \
                      frame of the program takes, a `break` or `continue` of a loop the program \
                      does not run (node: the statement) */                                    \
  X(SwitchNext, 0, rare, AB, keeps) /* a `switch` with guards to evaluate, the item in a and how far its cases  \
                      were tried in b (0 at first): on to the Jump of the next case whose key  \
                      takes the item (a table of one per case and one for none, then one per   \
                      case to its guard's test), a constant guard tried here, the default last */ \
  /* Values built on the machine: constants the parser or the optimizer made, and the        \
     container literals, built item by item in the tree's order, each item's sizes checked   \
     where the tree checks them. A literal's register holds what it builds; under a data     \
     limit the next three hold the sizes its items added so far (arrays, maps, strings). */  \
  X(Constant, 0, rare, Dst, keeps)   /* dst = a constant node's value; a function pointer's carries the run's   \
                      environment, as the tree's does */                                      \
  X(NewArray, 0, rare, DstRoom, keeps)   /* dst = an empty array with room for imm items (node: the literal) */     \
  X(ArrayItem, 0, rare, DstA, keeps)  /* the item in a onto dst's array, out of any shared cell; under a data     \
                      limit the literal's sizes checked with it (pos: the item's) */          \
  X(NewMap, 0, rare, DstRoom, keeps)     /* dst = the map literal's template of keys (node: the literal) */         \
  X(MapItem, 0, rare, DstA, keeps)    /* the value in a as the literal's entry imm of dst's map, as ArrayItem \
                      (target: the entry's place among the keys in order, or kNoEntryPlace) */ \
  X(TextPart, 0, rare, DstA, keeps)   /* the part in a made text (its string, else to_string's), the text's      \
                      length so far in dst moved on and checked (pos: the part's) */          \
  X(Interpolate, 0, rare, DstAfter, keeps) /* dst = the b texts from a joined */                                    \
  X(Curry, 0, rare, DstAfter, keeps)      /* dst = the function pointer in a with the b values after it curried, its  \
                      sizes checked (pos: the call's); a closure's making */                  \
  X(IsShared, 0, rare, DstA, keeps)   /* dst = whether the value in a is a shared cell */                         \
  /* Chains read on the machine: */                                                          \
  X(ChainRead, 0, rare, DstValues, keeps)  /* dst = a chain of a local or `this` read, its links' b values made      \
                      from a by the program in the order the chain's walk makes them, then  \
                      the walk from its root (node: the chain) */                             \
  X(CellRead, 0, hot, DstPair, keeps)   /* dst = whether a call's first variable (target: its slot) is a shared    \
                      cell where it stands, dst + 1 = then the cell's value, which the call    \
                      takes; else the call reads the variable by reference */                      \
  /* The expression road: expressions the tree walked that the machine makes itself */        \
  X(RootChainRead, 0, rare, DstAfter, keeps) /* ChainRead of a chain whose root is a value the program made (a call's, \
                      a literal's, a namespaced variable's...) into a + b after the links'     \
                      values, as the walk makes them */                                        \
  X(This, 0, rare, This, keeps)       /* dst = `this`, or the failure of none bound (node: the expression); b 1:  \
                      `this` as a call's first argument, dst = whether it goes by its value   \
                      (a shared cell's), dst + 1 = then that value (see KeywordCall) */       \
  X(JumpIfValue, 0, rare, A, keeps) /* on to target where the value in a is not unit (`??`'s operand found) */  \
  X(FnOfText, 0, rare, DstA, keeps)   /* dst = `Fn` of the text in a (node: the call); imm 1: whether the  \
                      scope holds a variable so named (`is_def_var`) */                       \
  X(EvalOfText, 0, rare, DstA, leaves) /* dst = `eval` of the text in a, run in the frame's scope (node: the call) */ \
  X(FnPtrOnly, 0, rare, Pointer, keeps)  /* the value in a out of any shared cell, which must be a function pointer  \
                      (node: the expression that made it): `curry`'s and `call`'s first;     \
                      imm the call's arity: dst = the road its values take (pointer_call_roads.hpp) */ \
  X(QualifiedCall, 0, rare, DstValues, leaves) /* dst = a namespaced function called with b arguments from a, made as   \
                      Call's are (ka Slot: the first a variable by reference, kb Slot: CellRead \
                      read it) (node: the call) */                                            \
  X(KeywordCall, 0, rare, DstValues, leaves) /* dst = a call of a name the run answers itself after its arguments     \
                      (type_of, is_def_fn, and the other such names where the call syntax     \
                      does not take them), its arguments made as Call's are (node: the call); \
                      local 1: `this` first (This b 1 at dst), by reference where it can be;  \
                      local 2: the same of a plain name's call, made as the tree makes it,    \
                      which counts the call; local 3: `call` of the pointer FnPtrOnly made    \
                      in a with the b - 1 values after it (kb Slot: the first taken ahead   \
                      into a + 1 and a + 2, the others one register on); an operator the run \
                      looks up */                                                             \
  /* The statements the tree ran that the machine runs itself: */                           \
  X(ChainAssign, 0, rare, After, leaves) /* a chain of a local or `this` assigned or changed by the value in a, its \
                      links' b values in the registers after a, made as the walk makes them;  \
                      then the walk from the root, which counts from there (node: the         \
                      statement) */                                                            \
  X(ShareCells, 0, rare, None, keeps) /* a closure's captured variables made shared cells (node: the statement) */ \
  X(ImportModule, 0, rare, None, leaves) /* an import into the innermost block the program opened (b 1: into the  \
                      top-level list's own level; b 2: into the pass of the `for` loop whose  \
                      record is at target; b 3: into the pass of the loop that runs the     \
                      frame, whose block that loop opened): the module found and pushed, and \
                      the block's resolution cache level made anew (node: the statement) */  \
  X(ThisBound, 0, rare, None, leaves) /* on where `this` is bound, else the error of an assignment to it (node: the \
                      statement) */                                                            \
  X(AssignValue, 0, rare, A, leaves) /* `this` or a namespaced name assigned or changed by the value in a, as \
                      the general road assigns a plain target (node: the statement) */ \
  /* Statements the tree ran whole until the machine took them: */                           \
  X(ExportName, 0, rare, None, leaves) /* a variable of the scope exported under its name or its alias (node: the \
                      statement) */ \
  /* Closures and calls. */                                                                   \
  X(Closure, 0, rare, Dst, keeps)/* dst = a closure made whole: its captured variables made shared cells    \
                      after the block's and the sharing's counts, then its pointer with them \
                      curried after the curry's imm counts, kept at the positions after the  \
                      instruction's own (node: the closure's block) */ \
  /* Chains of fixed links (properties, indexes) from a placed local, stepped by reference  \
     from the local's slot at target through the program's chain_links[imm .. imm + dst],   \
     each link guarded (an array and an integer index within it, a map and its entry);      \
     a guard that fails, or a limit among the counts, leaves the instruction to the         \
     chain's walk it stands for. Their cost is the root's count; the emitter adds each     \
     link's own. */                                                                         \
  X(PathAssign, 1, hot, After, leaves) /* ChainAssign of an integer or float element changed by its operator    \
                      (tok) in place, or of any element replaced by `=` */                 \
  X(PathRead, 1, hot, AValues, leaves) /* ChainRead of the element's value into a (dst of ChainRead) */ \
  /* Custom syntax on the machine (the binder's reach): */                                   \
  X(Custom, 0, rare, Dst, leaves) /* dst = a custom syntax's value: its evaluation function called with its   \
                      inputs, each input it evaluates made by a program of its own (the        \
                      expression's own count made by its road, after the depth check; node:  \
                      the expression) */ \
  /* Loops of a program whose body may raise a `break` or `continue` the program cannot      \
     see (text it evaluates, custom syntax): a record of the frame takes a raised one as the  \
     loop's own, as the tree's loop takes it (see Run::raised_control) */                     \
  X(LoopOpen, 0, rare, None, leaves) /* a `while` or `do` loop's record opened: a raised `continue` goes on at  \
                      imm's low half, a raised `break` at its high half, its value into dst    \
                      where b is set (the loop's value is wanted) */                           \
  X(LoopClose, 0, rare, None, leaves) /* the innermost loop's record (LoopOpen's) done with */ \
  /* Names the program cannot place: */                                                    \
  X(GlobalRead, 0, rare, Dst, keeps) /* dst = `global::name`, the answer its site (target) keeps while the \
                      constants, imports and static modules it was found under stand, else  \
                      found as Local finds it by name (node: the variable) */ \
  /* Pieces wider than the window (spilled_values.hpp): their values made in chunks of      \
     registers, each chunk moved onto a vector two registers past the piece's own, which   \
     the instruction that takes them reads there. */                                        \
  X(SpillValues, 0, rare, DstValues, keeps) /* the b registers from a moved onto the vector in dst (imm, where it is \
                      made anew: 1 + the places it opens with for the piece's own first, which \
                      the piece's instruction fills; target: its room) */                     \
  X(Spilled, 0, rare, Spilled, leaves) /* the instruction b (Call, QualifiedCall, KeywordCall, Method, PtrCall,  \
                      Interpolate, ChainRead, RootChainRead: its root at dst + 3) with its \
                      values from the vector at dst + 2, each other field its own; made as  \
                      the general road makes that call once its arguments are made (a       \
                      Call's and a Method's own counts with it) */                            \
  /* Pieces the window has no room for where they start (spilled_values.hpp): */             \
  X(Window, 0, rare, Dst, leaves) /* dst = the piece at node (b 0: an expression; 1: a statement, whose value \
                      is unit; 2: a statement with its value) made by this program's code   \
                      from target on, on a frame of its own over the same scope, whose      \
                      registers start at 0, a of them (those its code uses) */ \
  X(Untaken, 0, rare, Dst, leaves) /* a piece no instruction takes (node and b as a Window's), which only an   \
                      emitter that takes no calls leaves (EmitOptions::special_call_name):   \
                      its run fails as an internal error */

enum class RegOp : std::uint8_t {
#define KW_REGISTER_OP_ENUM(name, ...) name,
  KW_REGISTER_OPS(KW_REGISTER_OP_ENUM)
#undef KW_REGISTER_OP_ENUM
};

// The registers an instruction uses, by its row: dst, dst and the next
// (DstPair), dst and the three after it (DstRoom: a literal's sizes), dst
// and a, dst and a + b (DstAfter), dst and the b values from a
// (DstValues), a and the b values from it (AValues), a + b (After), a and
// b, a where ka is a register (Operand), a alone, a and dst where imm is
// set (Pointer), dst + b (This), dst + kSpillAt (Spilled), dst and the
// operands that are registers (Operands).
enum class RegUse : std::uint8_t {
  None, Dst, DstPair, DstRoom, DstA, DstAfter, DstValues, AValues, After, AB, Operand, A, Pointer, This, Spilled,
  Operands
};

// The row's cost, for the emitter and the dispatch loop alike, and its
// other columns.
inline constexpr std::uint8_t kRegOpCost[] = {
#define KW_REGISTER_OP_COST(name, cost, ...) cost,
    KW_REGISTER_OPS(KW_REGISTER_OP_COST)
#undef KW_REGISTER_OP_COST
};
inline constexpr std::uint8_t reg_op_cost(RegOp op) { return kRegOpCost[static_cast<std::size_t>(op)]; }
inline constexpr RegUse kRegOpUse[] = {
#define KW_REGISTER_OP_USE(name, cost, heat, use, block) RegUse::use,
    KW_REGISTER_OPS(KW_REGISTER_OP_USE)
#undef KW_REGISTER_OP_USE
};
inline constexpr bool kRegOpLeavesWork[] = {
#define KW_REGISTER_OP_BLOCK(name, cost, heat, use, block) KW_BLOCK_WORK_##block,
#define KW_BLOCK_WORK_leaves true
#define KW_BLOCK_WORK_keeps false
    KW_REGISTER_OPS(KW_REGISTER_OP_BLOCK)
#undef KW_BLOCK_WORK_keeps
#undef KW_BLOCK_WORK_leaves
#undef KW_REGISTER_OP_BLOCK
};

// Whether the instruction is an `if`'s test of an operator, typed or not.
inline bool is_test_binary(RegOp op) { return op == RegOp::TestBinary || (op >= RegOp::TestSI && op <= RegOp::TestRF); }
// Whether it is an assignment to a placed local, typed or not.
inline bool is_assign(RegOp op) { return op >= RegOp::Assign && op <= RegOp::AssignI; }
// Whether it is one that Run::typed_passes runs (its typed way there,
// anything else back to the dispatch loop): a ForLoop whose pass holds
// only these has local set, and so has a `while`'s jump back.
inline bool runs_typed(RegOp op) {
  return op == RegOp::Count || op == RegOp::Const || op == RegOp::Local || op == RegOp::Unary || op == RegOp::Jump ||
         op == RegOp::JumpIfFalse || op == RegOp::Drop || op == RegOp::VarRoom || op == RegOp::Declare ||
         op == RegOp::EnterBlock || op == RegOp::LeaveBlock || (op >= RegOp::BinarySI && op <= RegOp::TestRF) ||
         (op >= RegOp::AssignS && op <= RegOp::AssignI);
}
// Whether it is an operator's Binary or TestBinary, typed or not.
inline bool is_binary(RegOp op) { return op == RegOp::Binary || (op >= RegOp::TestBinary && op <= RegOp::TestRF); }

// A register's number. A program's frame holds as many registers as its
// deepest expression or its widest call needs (a window of that size on
// the run's register stack), up to kMaxRegisters. A window wider than the
// stack's usual chunk takes a chunk of its own, at most 64 KB of values:
// below the size for which an allocator maps a block of its own (which the
// sanitizers' allocator maps and unmaps for every run that makes its
// stack, as a callback's run does). A wider call or text spills its values
// (spilled_values.hpp).
using Reg = std::uint16_t;
inline constexpr std::size_t kMaxRegisters = std::size_t{1} << 12;
// Blocks, `try`s and loops a frame keeps room for in itself; deeper ones
// it keeps beside it.
inline constexpr std::size_t kMaxBlocks = 8;
// `&&` and `||` a condition may nest as jumps; deeper ones are operands
// evaluated whole.
inline constexpr std::size_t kMaxConditionDepth = 8;

enum class OperandKind : std::uint8_t { Register, Slot, Integer, Float };

// A MapItem whose entry is found by its key (a literal of more keys than
// one node of the map holds).
inline constexpr std::uint32_t kNoEntryPlace = 0xffffffffu;

struct Insn {
  RegOp op = RegOp::End;
  // How a and b are read by Binary and a by Assign: a register, a placed
  // local (its slot counted from the scope's end), the integer in imm, or
  // (a Binary's b only) the float whose bits imm holds.
  // A Call's ka is Slot where its first argument is a variable that goes
  // by reference (read by the call, its register left empty till then).
  OperandKind ka = OperandKind::Register;
  Reg dst = 0;
  Reg a = 0;
  Reg b = 0;
  OperandKind kb = OperandKind::Register;
  // Operations counted before the instruction acts, at
  // Program::positions[count_at ...]; then, at the positions after those,
  // one for each operand read in place (counted before it is read) and,
  // for an assignment that reads its value in place, its target's.
  std::uint8_t tail = 0;
  std::uint16_t counts = 0;
  // counts, tail and the row's cost together: what the dispatch loop
  // charges at once where the limit falls among none of them. An
  // instruction with a tail that cannot read its operands in place, or
  // that leaves its value to the general road, gives back what that road
  // makes itself.
  std::uint16_t charge = 0;
  // A local the instruction acts on besides its operands, by its slot
  // from the scope's end as the binder placed it (0: found by name): a
  // push's array or its root, a method's receiver, a pointer call's
  // pointer.
  Reg local = 0;
  std::uint32_t count_at = 0;
  // A jump's target (a push's road where it does not push), a local's
  // slot counted from the scope's end, a call's site (a Call's, a
  // PtrCall's).
  std::uint32_t target = 0;
  // Where a call or an operator reports its errors.
  Position pos;
  // An operator's or an assignment's token, read without the node.
  TokenKind tok = TokenKind::Equals;
  // An integer literal's value (its node then null).
  std::int64_t imm = 0;
  // The node: an Expr, a Stmt, or null.
  const void* node = nullptr;
};
// (Wider registers cost no room: the dispatch loop walks these.)
static_assert(sizeof(Insn) <= 48);

// Where a Path instruction's links, and any chain instruction's stacking
// order, begin in its program's tables (imm's halves).
inline std::uint32_t chain_links_at(const Insn& in) { return static_cast<std::uint32_t>(in.imm); }
inline std::uint32_t chain_stack_at(const Insn& in) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.imm) >> 32);
}

// The operations an instruction makes itself as it acts: its row's cost,
// and for a chain of fixed links (PathAssign, PathRead, whose dst counts
// them) one more for each link it steps, as the chain's walk counts each.
inline std::size_t own_cost(const Insn& in) {
  // (`call(f, ...)`'s steps as PtrCalls: FnPtrOnly's, none; the call's,
  // the count its callee's entry makes.)
  if (in.op == RegOp::PtrCall && in.kb != OperandKind::Register) return in.kb == OperandKind::Integer ? 1 : 0;
  const bool path = in.op == RegOp::PathAssign || in.op == RegOp::PathRead;
  return reg_op_cost(in.op) + (path ? std::size_t{in.dst} : 0);
}

// Whether a chain is one `.call(...)` link on its root (no `?.`): a
// RootChainRead of one holds a call site at target, and 1 in local where
// its values stand in their order (see Run::pointer_link_step).
bool pointer_call_link(const Expr& chain);


struct Program;

// What a call site found last: the resolution cache level it read (the
// answer holds while that level lives), the answer, and the callee's
// program. Filled and read by the run that owns the program.
// A PtrCall's site also holds the name of the pointer it answered by name
// (held, so that no other name can come to stand where it stood) and the
// number of arguments, the pointer's curried ones with the call's.
// A PtrCall's site that answered a pointer to a script function of the
// run's own library holds that library instead (held, so that no other
// can come to stand at its address) and the pointer's call hash; `found`
// is then the function's definition.
// A GlobalRead's site holds the table of constants it answered from
// (held, so that no other table can come to stand at its address) in
// `library`, sharing the table's ownership with no module of its own to
// point at (so that no PtrCall would take it for its library), the
// table's address in `fn_hash`, the static modules' stamp in `level` and
// the constant's value in `found`. (Fields of their own would widen every
// site, and the dispatch loop indexes them by their size.)
struct CallSite {
  std::uint64_t level = 0;
  const void* found = nullptr;
  const Program* callee = nullptr;
  std::optional<ImmutableString> name;
  std::size_t arity = 0;
  std::shared_ptr<const Module> library;
  std::uint64_t fn_hash = 0;
};

// A Switch's choices (b set, the table at target) for the integers from
// `first` on, one an entry: the case's index, or the number of cases for
// none, as switch_case chooses for that integer. Other items go by
// switch_case at the run.
struct IntegerSwitchTable {
  std::int64_t first = 0;
  std::vector<std::uint32_t> choices;
};

// A link of a chain of fixed shape (see PathAssign): a property, whose key
// the emitter took from the node, or an index, whose value the program
// made into a register of its own.
struct ChainLink {
  std::string_view key;  // a property's name (the node's text, which outlives the program)
  Reg index = 0;         // else the register holding the index
  bool property = false;
};

class ScriptPrograms;

struct Program {
  std::vector<Insn> code;
  std::vector<Position> positions;
  std::vector<IntegerSwitchTable> switch_tables;
  // The links of its PathAssign and PathRead instructions, each one's run
  // of them in order from the root.
  std::vector<ChainLink> chain_links;
  // For each chain instruction (ChainRead, RootChainRead, ChainAssign and
  // the Path ones), from chain_stack_at: its values, by their place after
  // its first, in the order the chain's walk takes them off its stack.
  // (Wider than a register: a spilled chain's values go past the window.)
  std::vector<std::uint32_t> chain_stack;
  // Its call sites (one per Call and the like, filled as the program
  // runs): every run that runs it keeps site_count of its own (see
  // RunLookups::sites_for), numbered from site_base in its table's
  // numbering, which `numbering` names.
  std::uint32_t site_count = 0;
  std::uint32_t site_base = 0;
  const void* numbering = nullptr;
  // The table that holds it, where one does (it holds the table's
  // programs of the bodies inside it).
  const ScriptPrograms* table = nullptr;
  // The registers its instructions use (those from 0): a frame's window
  // on the register stack, which the frame empties when it leaves.
  Reg registers = 0;
};

// What the run allows the emitter to take: the built-in operators computed
// before any lookup, declarations that push a writable entry with no filter
// to ask.
struct EmitOptions {
  bool operators = false;
  bool declarations = false;
  // Names a plain call must not take as a script function's (call
  // syntax such as `eval` or `Fn`); null takes no call.
  bool (*special_call_name)(std::string_view) = nullptr;
  // Blocks with nothing to put back run without being opened (see leave()
  // in the emitter); not where a variable filter is told block depths.
  bool skip_plain_blocks = false;
  // Where the script's names are (see binder.hpp), for a body of the tree
  // it was made of; without it, or for a node it does not know, a name
  // goes where the parser placed it.
  const Binding* binding = nullptr;
  // Every plain name is read and assigned by name, none through a slot:
  // a host resolver answers names before the scope does. What would read
  // a local's slot in place (a push onto it, an element's assignment) goes
  // by the instructions that find the name (a method's call, the chain's
  // assignment).
  bool names_by_name = false;
  // The compile the programs are made in (compile_watch.hpp), asked at
  // every statement and expression: once it stops, what is left is not
  // made and no program comes back. Null outside a compile (a loop body
  // made at its first run, an `eval`'d text).
  CompileWatch* watch = nullptr;
};

// The body as a program, or null where it holds nothing worth one (no
// statement the program takes itself). The loop's run opens each pass's
// block and hands it to the frame (ProgramFrame::pass_mark), where an
// import on the body's own level makes its cache level.
std::unique_ptr<Program> emit_loop_body(std::span<const Stmt> body, const EmitOptions& options);
// A script function's body (not empty) as a program that ends in Ret: its
// block's value is its last statement's, and `return` leaves it.
std::unique_ptr<Program> emit_function_body(std::span<const Stmt> body, const EmitOptions& options);

// A script's top-level statement list (its imports included) as a program
// that ends in Ret with the list's value (its last statement's); several
// runs may share it, so
// its call sites are each run's own (Program::shared) and a declaration on
// the list's own level makes an entry that owns its name (the scope may
// outlive the tree). A `return` and anything else raised on the tree leave
// the program as an error, which the run's top level takes as the tree's
// takes it. Null as for emit_loop_body.
std::unique_ptr<Program> emit_top_level(std::span<const Stmt> body, const EmitOptions& options);
// One expression's program, its value handed back by Ret: a custom
// syntax's input, which its evaluation function asks for, or an import's
// path (see Run::input_on_machine).
std::unique_ptr<Program> emit_expression(const Expr& e, const EmitOptions& options);

// The links of an assignment to an element of a local's container or of
// `this`: `m[k]`, `m.x[k]` (a container stored under `x` in the local's
// map) and `m.x`, as the chain walk meets them.
struct ElementAssignment {
  const Expr* root = nullptr;    // the local variable, or `this`
  const Expr* middle = nullptr;  // the Property `x` of `m.x[k]`, else null
  const Expr* link = nullptr;    // the last link: the Index node, or the Dot above the Property
  const Expr* key = nullptr;     // the index expression, or the Property
};
// Such an assignment's links where its target is one (the root a plain
// local, or `this`); else nullopt. Where the local stands is the caller's
// to know (a program's binder, or the tree's parser).
std::optional<ElementAssignment> element_assignment_links(const Expr& lhs);

// The registers from 0 the instruction uses, its operands' and its
// value's: its frame must hold as many.
std::size_t registers_of(const Insn& in);

}  // namespace internal
}  // namespace knotwarden::engine
