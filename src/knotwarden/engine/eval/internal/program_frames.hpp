// The register machine's frames: what a block restores when it ends, a
// frame of a loop body's passes or of a script function's call, and the
// stack of frames and their registers a run keeps. Private to eval/; the
// run (run.hpp) names them as its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/internal/run_support.hpp"

namespace knotwarden::engine::internal {

// What a block restores when it ends.
struct BlockMark {
  std::size_t scope_len;
  std::size_t imports;
  std::size_t caches;
  bool force_search;
};

// A frame of the register machine: a loop body's passes (the machine's
// entry, which the loop keeps for all its passes) or a script
// function's call. Frames live in program_frames_, whose growth leaves
// them in place; a call of one program from another pushes one there
// instead of a native frame.
struct ProgramFrame {
  const Program* program = nullptr;
  // The run's call sites of its program, one per site it numbers (see
  // RunLookups::sites_for).
  CallSite* sites = nullptr;
  VariableScope* scope = nullptr;
  // Where the machine enters its program; and the caller's Call (or
  // Method) while its callee runs.
  std::size_t pc = 0;
  const Insn* call_at = nullptr;
  std::size_t open = 0;
  // Its registers: a window on the run's one stack of register values
  // (see FrameStack; as many as `registers`, below), and whether taking
  // them moved that stack on to its next chunk.
  Dynamic* regs = nullptr;
  bool values_crossed = false;
  std::array<BlockMark, kMaxBlocks> marks;
  // The `try`s and `for` loops open in its program, innermost last, and
  // the blocks open when each began. A `try`'s: where its failures go;
  // once its catch runs, the scope's length to put back at the catch's
  // end and the failure it caught. A loop's (`loop` set): the scope's
  // length before its variable, what each pass puts back, its
  // variable's slot, this pass's number and the last one's.
  //
  // A loop whose body may raise a `break` or `continue` (a `for` loop's
  // with `controls` set, which a `try`'s record leaves as it was; a
  // LoopOpen's, which has no node and is no `for` loop) also keeps where a raised `continue` and a raised `break` go on
  // (the one taken copied to catch_at), and the register a `break`'s
  // value goes to where the loop's value is wanted. (Those sit in what
  // was padding: the frame's layout, which the dispatch loop reads, stays
  // as it was.)
  struct Try {
    const FlowControl* node = nullptr;
    std::uint32_t catch_at = 0;
    std::uint32_t continue_at = 0;
    std::size_t open = 0;
    std::size_t scope_len = 0;
    EvalError caught;
    bool loop = false;
    bool controls = false;
    bool valued = false;
    Reg value = 0;
    BlockMark mark;
    std::size_t var_slot = 0;
    std::int64_t number = 0;
    std::int64_t last = 0;
    // A loop with a counter (in the slot below its variable's): the
    // number its first pass had.
    bool counted = false;
    // A loop over an array's items (or a string's characters), held on
    // the run's stack of them (Run::loop_items_) while it runs: each
    // pass's number is the index of its item. Its passes, as a counted
    // loop's, take the record's own road.
    bool items = false;
    // Times a pass of typed instructions (Run::typed_passes) met a value
    // their typed way does not take.
    std::uint8_t typed_misses = 0;
    std::uint32_t break_at = 0;
    std::int64_t first = 0;
  };
  static_assert(sizeof(Try) == 120);
  std::array<Try, kMaxBlocks> tries;
  std::size_t try_count = 0;
  // A call's: what its body's block put aside, and where the caller
  // wants the value.
  const ScriptFnDef* def = nullptr;
  // The environment a pointer's function was made in, where it is the
  // one in force (its failure names that library's module); held by the
  // pointer in the caller's local for the call.
  const CapturedEnviron* environ = nullptr;
  Dynamic* saved_this = nullptr;
  Position call_pos;
  Reg dst = 0;
  bool saved_force = false;
  // The frame the machine was entered with: its owner keeps or pops it.
  bool entry = true;
  // A call's: how many of its first values are a closure's cells lent by
  // the pointer the caller holds (VariableScope::push_lent_cell), let go
  // when the call ends.
  std::uint32_t lent_cells = 0;
  // A call the machine made: the frame of its caller.
  ProgramFrame* caller = nullptr;
  // A loop body's: the block the tree's loop opened for this pass, which
  // an import on the body's own level makes its cache level against.
  const BlockMark* pass_mark = nullptr;
  // How many registers it holds: as many as its code uses (its program's
  // count of them, or a Window's; after the members the dispatch loop
  // reads, as only a push and a pop read it).
  std::size_t registers = 0;

  // The open block, and the open `try` or loop, at a depth: the first
  // kMaxBlocks of each in the frame, deeper ones in a vector kept beside
  // them (after the members the dispatch loop reads most; a frame's place
  // is used again and again, so the vectors keep their room), so that a
  // program nests as deep as the parser lets a body nest. An entry's
  // reference holds while no deeper one is first reached.
  [[gnu::always_inline]] BlockMark& mark(std::size_t i) {
    if (i < kMaxBlocks) [[likely]] return marks[i];
    return deeper(deep_marks, i);
  }
  [[gnu::always_inline]] Try& try_at(std::size_t i) {
    if (i < kMaxBlocks) [[likely]] return tries[i];
    return deeper(deep_tries, i);
  }
  template <class T>
  [[gnu::noinline]] static T& deeper(std::vector<T>& far, std::size_t i) {
    if (far.size() <= i - kMaxBlocks) far.resize(i - kMaxBlocks + 1);
    return far[i - kMaxBlocks];
  }
  std::vector<BlockMark> deep_marks;
  std::vector<Try> deep_tries;
};

// Room for `room` items of T that stays where it is, whose items are made
// as they are first wanted: a run reserves its frames and registers in
// large chunks, but most runs are a few statements that take a few frames
// and a few dozen registers, and making (and later destroying) all of a
// chunk's items up front took about a tenth of the time of many such runs
// under the sanitizers. Its room is what the heap hands out, and what a
// memory budget counts, at once: most register chunks have the usual
// width, and only a window wider than that (a call of thousands of
// arguments) gets a chunk as wide as itself, since a chunk as wide as the
// widest window for every stack would be half a megabyte against the
// budget of a thread's first unit.
template <class T>
class PartlyMadeChunk {
 public:
  explicit PartlyMadeChunk(std::size_t room) : items_(std::allocator<T>().allocate(room)), room_(room) {}
  PartlyMadeChunk(PartlyMadeChunk&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)), made_(std::exchange(other.made_, 0)),
        room_(std::exchange(other.room_, 0)) {}
  PartlyMadeChunk(const PartlyMadeChunk&) = delete;
  PartlyMadeChunk& operator=(const PartlyMadeChunk&) = delete;
  PartlyMadeChunk& operator=(PartlyMadeChunk&& other) noexcept {
    if (this != &other) {
      release();
      items_ = std::exchange(other.items_, nullptr);
      made_ = std::exchange(other.made_, 0);
      room_ = std::exchange(other.room_, 0);
    }
    return *this;
  }
  ~PartlyMadeChunk() { release(); }
  T* data() const { return items_; }
  std::size_t made() const { return made_; }
  std::size_t room() const { return room_; }
  // Makes items (value-initialised, as `new T[n]()` would) up to `want`
  // of them, at most room().
  void make_up_to(std::size_t want) {
    want = std::min(want, room_);
    if (want <= made_) return;
    std::uninitialized_value_construct_n(items_ + made_, want - made_);
    made_ = want;
  }

 private:
  void release() noexcept {
    if (items_ == nullptr) return;
    std::destroy_n(items_, made_);
    std::allocator<T>().deallocate(items_, room_);
    items_ = nullptr;
  }
  T* items_;
  std::size_t made_ = 0;
  std::size_t room_;
};

// The machine's frames and their registers: both made in chunks that
// stay where they are and are kept for the run, so a call pushes a frame
// and takes its registers without allocating, and a frame's address and
// its registers' hold while frames above it come and go. A frame's
// registers are the next `registers` values of the register
// stack (within one chunk of it), given back when it pops. A chunk's
// frames and values are made a few at a time as the run first reaches
// them (PartlyMadeChunk), behind the same checks push() makes anyway.
class FrameStack {
 public:
  FrameStack() = default;
  // A moved-from stack is empty and has no room, as a new one.
  FrameStack(FrameStack&& other) noexcept { take(other); }
  FrameStack& operator=(FrameStack&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  // No frame stands: every register is empty or a plain number, as at
  // the start, so another run may take the stack with the room it made.
  bool idle() const { return size_ == 0 && next_chunk_ == 0; }
  // Keeps the first chunk of frames and of registers of an idle stack
  // and lets go of the rest: a deep recursion's chunks are not held for
  // the thread's later runs.
  void keep_first_chunks() {
    while (chunks_.size() > 1) chunks_.pop_back();
    while (value_chunks_.size() > 1) value_chunks_.pop_back();
    // (Nor a wide window's: the next run makes a chunk of the usual width.)
    if (!value_chunks_.empty() && value_chunks_.front().room() != kValueChunk) value_chunks_.clear();
    room_ = chunks_.empty() ? 0 : chunks_.front().made();
  }
  [[gnu::always_inline]] ProgramFrame& push(const Program* program, CallSite* sites) {
    return push(program, sites, program->registers);
  }
  // A frame that runs a part of the program's code, which uses the first
  // n registers only (a Window's piece).
  [[gnu::always_inline]] ProgramFrame& push(const Program* program, CallSite* sites, std::size_t n) {
    if (size_ == room_) [[unlikely]] grow();
    ProgramFrame& f = (*this)[size_++];
    f.registers = n;
    f.values_crossed = false;
    if (static_cast<std::size_t>(values_end_ - values_top_) < n) [[unlikely]] next_values(f, n);
    f.program = program;
    f.sites = sites;
    f.regs = values_top_;
    values_top_ += n;
    f.pc = 0;
    f.open = 0;
    f.try_count = 0;
    f.def = nullptr;
    f.environ = nullptr;
    f.dst = 0;
    f.entry = true;
    return f;
  }
  // The registers of a frame that failed may still hold values.
  [[gnu::always_inline]] void pop() { pop_top((*this)[size_ - 1]); }
  // pop() of the top frame the caller holds.
  [[gnu::always_inline]] void pop_top(ProgramFrame& f) {
    --size_;
    Dynamic* const regs = f.regs;
    const std::size_t n = f.registers;
    for (std::size_t k = 0; k < n; ++k) {
      if (!regs[k].is_scalar()) [[unlikely]] regs[k] = Dynamic();
    }
    // (Every frame above it is gone: the stack stands where it stood
    // when this one took its registers.)
    values_top_ = regs;
    if (f.values_crossed) [[unlikely]] back_values();
  }
  ProgramFrame& back() { return (*this)[size_ - 1]; }
  // The room for registers the stack holds, made or not: what it took
  // from the heap for them.
  std::size_t value_room_for_testing() const {
    std::size_t room = 0;
    for (const ValueChunk& chunk : value_chunks_) room += chunk.room();
    return room;
  }
  ProgramFrame& operator[](std::size_t i) { return chunks_[i / kChunk].data()[i % kChunk]; }
  std::size_t size() const { return size_; }

 private:
  // room_ counts the frames made: those of every chunk before the last,
  // and the first ones of the last.
  [[gnu::noinline]] void grow() {
    if (chunks_.empty() || chunks_.back().made() == kChunk) {
      chunks_.emplace_back(kChunk);
      chunks_.back().make_up_to(kFirstFrames);
      room_ += kFirstFrames;
      return;
    }
    FrameChunk& last = chunks_.back();
    const std::size_t before = last.made();
    last.make_up_to(2 * before);
    room_ += last.made() - before;
  }
  // The register stack goes on in the rest of its chunk, made now, or in
  // its next chunk (made the first time), the rest of this one left unused
  // while `f` and the frames above it stand; back_values() returns to it
  // when `f` pops. values_end_ is the end of the values made in the chunk
  // the stack is in.
  [[gnu::noinline]] void next_values(ProgramFrame& f, std::size_t n) {
    if (next_chunk_ != 0) {
      ValueChunk& chunk = value_chunks_[next_chunk_ - 1];
      const std::size_t used = static_cast<std::size_t>(values_top_ - chunk.data());
      if (used + n <= chunk.room()) {
        chunk.make_up_to(std::max(used + n, 2 * chunk.made()));
        values_end_ = chunk.data() + chunk.made();
        return;
      }
    }
    f.values_crossed = true;
    crossings_.push_back(values_top_);
    // A chunk kept from an earlier descent that is too narrow for this
    // window gives way to one that holds it (none of its values stand).
    const std::size_t room = std::max(n, kValueChunk);
    if (next_chunk_ == value_chunks_.size()) {
      value_chunks_.emplace_back(room);
    } else if (value_chunks_[next_chunk_].room() < n) {
      value_chunks_[next_chunk_] = ValueChunk(room);
    }
    ValueChunk& chunk = value_chunks_[next_chunk_++];
    chunk.make_up_to(std::max(n, kFirstValues));
    values_top_ = chunk.data();
    values_end_ = values_top_ + chunk.made();
  }
  [[gnu::noinline]] void back_values() {
    values_top_ = crossings_.back();
    crossings_.pop_back();
    --next_chunk_;
    values_end_ = next_chunk_ == 0 ? nullptr : value_chunks_[next_chunk_ - 1].data() + value_chunks_[next_chunk_ - 1].made();
  }
  void take(FrameStack& other) noexcept {
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
    value_chunks_ = std::move(other.value_chunks_);
    values_top_ = std::exchange(other.values_top_, nullptr);
    values_end_ = std::exchange(other.values_end_, nullptr);
    next_chunk_ = std::exchange(other.next_chunk_, 0);
    crossings_ = std::move(other.crossings_);
    other.chunks_.clear();
    other.value_chunks_.clear();
    other.crossings_.clear();
  }
  static constexpr std::size_t kChunk = 32;
  // A program's window fits in one chunk: one of this many values, or
  // one as wide as a window wider than that (up to kMaxRegisters). A
  // chunk's values are made as the stack first reaches them.
  static constexpr std::size_t kValueChunk = 1024;
  // What a chunk makes when the stack first reaches it; it doubles from
  // there.
  static constexpr std::size_t kFirstFrames = 4;
  static constexpr std::size_t kFirstValues = 64;
  using FrameChunk = PartlyMadeChunk<ProgramFrame>;
  using ValueChunk = PartlyMadeChunk<Dynamic>;
  std::vector<FrameChunk> chunks_;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  std::vector<ValueChunk> value_chunks_;
  Dynamic* values_top_ = nullptr;
  Dynamic* values_end_ = nullptr;
  // The chunk the stack goes on in next (the one it is in, plus one), and
  // where it stood in each chunk it left.
  std::size_t next_chunk_ = 0;
  std::vector<Dynamic*> crossings_;
};

}  // namespace knotwarden::engine::internal
