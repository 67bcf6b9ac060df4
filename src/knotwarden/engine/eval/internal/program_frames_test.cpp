#include "knotwarden/engine/eval/internal/program_frames.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/engine/eval/internal/register_program.hpp"

namespace knotwarden::engine::internal {
namespace {

// The frame stack makes its frames and registers only as a run first
// reaches them, and its register stack moves on to a further chunk where a
// frame's window does not fit: a frame must still find its registers
// holding nothing (a frame that pops lets go of what its registers own and
// may leave plain numbers), keep them while frames above it come and go, keep its address,
// and never share a register with another frame, at every depth and
// window size a run can reach.
struct Live {
  ProgramFrame* frame;
  Dynamic* regs;
  std::size_t count;
  std::int64_t mark;
};

bool owns_at(std::size_t k, std::size_t count) { return k % 16 == 0 || k + 1 == count; }

// A frame of the program's whole code, or (`part`) of a piece of it that
// uses that many registers, as a Window's frame is.
constexpr std::size_t kWhole = ~std::size_t{0};

void push_and_check(FrameStack& stack, std::vector<Live>& live, const Program& program, std::int64_t mark,
                    const std::string& where, std::size_t part = kWhole) {
  ProgramFrame& f = part == kWhole ? stack.push(&program, nullptr) : stack.push(&program, nullptr, part);
  const std::size_t count = part == kWhole ? program.registers : part;
  ASSERT_EQ(f.program, &program) << where;
  ASSERT_EQ(f.pc, 0u) << where;
  ASSERT_EQ(f.registers, count) << where;
  for (std::size_t k = 0; k < count; ++k) {
    ASSERT_TRUE(f.regs[k].is_scalar()) << where << ", register " << k << " of " << count;
  }
  for (const Live& l : live) {
    const bool apart = f.regs + count <= l.regs || l.regs + l.count <= f.regs;
    ASSERT_TRUE(count == 0 || l.count == 0 || apart) << where << ": two frames share registers";
  }
  // Some registers (the window's ends among them) hold values that own
  // something, which the pop must let go of; the rest plain numbers.
  for (std::size_t k = 0; k < count; ++k) {
    f.regs[k] = owns_at(k, count) ? Dynamic::from_string(std::to_string(mark) + "/" + std::to_string(k))
                                  : Dynamic::from_int(mark * 10'000 + static_cast<std::int64_t>(k));
  }
  live.push_back({&f, f.regs, count, mark});
}

// Every frame stays where it was; the top one, about to pop, still holds
// what it was given, whatever ran above it meanwhile.
void check_live(FrameStack& stack, const std::vector<Live>& live, bool top_too, const std::string& where) {
  ASSERT_EQ(stack.size(), live.size()) << where;
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(&stack[i], live[i].frame) << where << ": frame " << i << " moved";
    ASSERT_EQ(stack[i].regs, live[i].regs) << where;
  }
  if (!top_too || live.empty()) return;
  const Live& l = live.back();
  for (std::size_t k = 0; k < l.count; ++k) {
    if (owns_at(k, l.count)) {
      ASSERT_EQ(l.regs[k].tag(), DynamicTag::Str) << where << ", top frame's register " << k;
    } else {
      ASSERT_EQ(l.regs[k].as_int(), l.mark * 10'000 + static_cast<std::int64_t>(k))
          << where << ", top frame's register " << k;
    }
  }
}

TEST(FrameStackTest, FramesFindEmptyRegistersAndKeepThemAtEveryDepthAndWindow) {
  // Windows from none to the most a program has, around the sizes a chunk
  // first makes and doubles to and the width most programs keep within,
  // and a walk that goes down and back up again over the chunks' ends.
  // (The widest, last, a chunk's whole room, is taken in the last walks
  // once in a while: its every register is checked at each push.)
  const std::vector<std::size_t> windows = {0,    1,    3,    63,   64,   65,  127,          200,
                                            511,  513,  1023, 1024, 1025, 2049, kMaxRegisters};
  std::vector<std::unique_ptr<Program>> programs;
  for (const std::size_t w : windows) {
    programs.push_back(std::make_unique<Program>());
    programs.back()->registers = static_cast<std::uint32_t>(w);
  }
  std::mt19937 rng(88);
  for (int walk = 0; walk < 30; ++walk) {
    FrameStack stack;
    std::vector<Live> live;
    std::int64_t mark = 0;
    const std::size_t depth = walk < 15 ? 6 + walk : 60 + walk;
    for (int step = 0; step < 300; ++step) {
      const std::string where = "walk " + std::to_string(walk) + " step " + std::to_string(step);
      const bool down = live.empty() || (live.size() < depth && rng() % 3 != 0);
      if (down) {
        // The first walks keep to small windows, as most runs do; the
        // later ones take pieces of the widest program's code too, each
        // a window of its own width.
        const bool widest = walk >= 20 && rng() % 32 == 0;
        const std::size_t pick = walk < 10 ? rng() % 4 : widest ? windows.size() - 1 : rng() % (windows.size() - 1);
        if (walk >= 10 && rng() % 4 == 0) {
          ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *programs.back(), ++mark, where, windows[pick]));
        } else {
          ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *programs[pick], ++mark, where));
        }
      } else {
        ASSERT_NO_FATAL_FAILURE(check_live(stack, live, true, where));
        stack.pop();
        live.pop_back();
      }
      ASSERT_NO_FATAL_FAILURE(check_live(stack, live, false, where));
    }
    while (!live.empty()) {
      ASSERT_NO_FATAL_FAILURE(check_live(stack, live, true, "walk " + std::to_string(walk) + " unwinding"));
      stack.pop();
      live.pop_back();
    }
  }
}

// A run hands its idle stack to the thread's next run (moved, with its
// first chunks kept): the next run must find it as a new one, every
// register empty or a plain number, at every depth, whether the last run
// went deep (over many chunks, let go of) or stayed in the first ones.
TEST(FrameStackTest, AStackHandedOnServesTheNextRunAsANewOne) {
  const std::vector<std::size_t> windows = {0, 1, 63, 65, 513, 1025, kMaxRegisters};
  std::vector<std::unique_ptr<Program>> programs;
  for (const std::size_t w : windows) {
    programs.push_back(std::make_unique<Program>());
    programs.back()->registers = static_cast<std::uint32_t>(w);
  }
  FrameStack kept;
  std::mt19937 rng(89);
  for (int run = 0; run < 12; ++run) {
    FrameStack stack = std::move(kept);
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_TRUE(kept.idle());
    std::vector<Live> live;
    std::int64_t mark = 0;
    // Deep and shallow runs in turn.
    const std::size_t depth = run % 2 == 0 ? 100 : 3;
    for (std::size_t d = 0; d < depth; ++d) {
      const std::string where = "run " + std::to_string(run) + " depth " + std::to_string(d);
      // (The widest window once, in the middle of a deep run.)
      const std::size_t pick = d == 50 ? programs.size() - 1 : rng() % (programs.size() - 1);
      ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *programs[pick], ++mark, where));
    }
    while (!live.empty()) {
      ASSERT_NO_FATAL_FAILURE(check_live(stack, live, true, "run " + std::to_string(run) + " unwinding"));
      stack.pop();
      live.pop_back();
    }
    ASSERT_TRUE(stack.idle());
    stack.keep_first_chunks();
    kept = std::move(stack);
  }
}

// The room a stack takes for its registers is what the heap hands out and
// what a unit's memory budget counts from a thread's first run on: it
// follows the windows that stand, whatever the widest window a program may
// have. Small windows, however many, take chunks of the usual width; a
// wide window takes a chunk of its own width, in place of a narrower one
// kept from an earlier descent too; an idle stack handed on keeps one chunk
// of the usual width at most.
TEST(FrameStackTest, TheRoomForRegistersFollowsTheWindowsThatStand) {
  const auto program_of = [](std::size_t registers) {
    auto p = std::make_unique<Program>();
    p->registers = static_cast<std::uint32_t>(registers);
    return p;
  };
  const auto small = program_of(8);
  const auto wide = program_of(kMaxRegisters);
  const auto wider_than_usual = program_of(3000);
  FrameStack kept;
  for (int run = 0; run < 3; ++run) {
    const std::string where = "run " + std::to_string(run);
    FrameStack stack = std::move(kept);
    std::vector<Live> live;
    std::int64_t mark = 0;
    ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *small, ++mark, where));
    EXPECT_LE(stack.value_room_for_testing(), std::size_t{1024}) << where;
    // A deep run of small windows takes room in proportion to them, and
    // so does one of small pieces of the widest program's code (a
    // Window's frame at every level of a recursion), whatever the
    // program's own width.
    for (int d = 0; d < 200; ++d) {
      if (d % 2 == 0) {
        ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *small, ++mark, where));
      } else {
        ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *wide, ++mark, where, 8));
      }
    }
    const std::size_t deep_room = stack.value_room_for_testing();
    EXPECT_LE(deep_room, std::size_t{3 * 1024}) << where;
    ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *wider_than_usual, ++mark, where));
    ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *wide, ++mark, where));
    ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *small, ++mark, where));
    EXPECT_GE(stack.value_room_for_testing(), deep_room + 3000 + kMaxRegisters) << where;
    while (!live.empty()) {
      ASSERT_NO_FATAL_FAILURE(check_live(stack, live, true, where + " unwinding"));
      stack.pop();
      live.pop_back();
    }
    // The wide window goes first, and on a stack whose first chunks are
    // narrower than it: the chunks kept give way.
    ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *wide, ++mark, where + " wide first"));
    ASSERT_NO_FATAL_FAILURE(push_and_check(stack, live, *wider_than_usual, ++mark, where + " wide first"));
    while (!live.empty()) {
      ASSERT_NO_FATAL_FAILURE(check_live(stack, live, true, where + " wide first unwinding"));
      stack.pop();
      live.pop_back();
    }
    ASSERT_TRUE(stack.idle());
    stack.keep_first_chunks();
    EXPECT_LE(stack.value_room_for_testing(), std::size_t{1024}) << where;
    kept = std::move(stack);
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
