// CompileWatch: what keeps a compile within the limits of the run it
// serves. A compile is work the run does before its first operation: a
// script of a million statements, or a switch of a hundred thousand arms,
// takes its time and its memory then, where the operation count does not
// look. The parser asks at every token it reads, the optimizer at every
// statement and expression it visits, and the making of the register
// programs (the binder's walk, the emitter) at every statement and
// expression it meets; every kInterval-th asking looks at the run's
// progress callback (its time-out and interrupt) and at the memory the
// compile holds against the run's bound, its programs' included. Once
// stopped it stays stopped: the parser reads the end of the text from then
// on, the optimizer leaves the rest as it is, no program is kept, and the
// compile answers the stop.
//
// Lives on the compiling thread's stack for one compile; the Engine points
// at it meanwhile (Engine::compile_watch), and nothing keeps it after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

struct Engine;

class CompileWatch {
 public:
  // Watches a compile by `engine`, pointing the engine at this watch until
  // it ends. The memory counted is what the thread holds beyond what it
  // held now.
  explicit CompileWatch(Engine& engine);
  // Watches a compile made for a run (a module it imports): the memory
  // counted is what the thread holds beyond `memory_base`, the run's own
  // base, so that the run and its compile share the one bound.
  CompileWatch(Engine& engine, std::int64_t memory_base);
  ~CompileWatch();
  CompileWatch(const CompileWatch&) = delete;
  CompileWatch& operator=(const CompileWatch&) = delete;

  // False once the compile must stop; cheap between looks.
  bool tick() {
    if (stopped_) return false;
    if (++count_ % kInterval != 0) return true;
    return look();
  }
  // Whether the compile is stopped (a tick answered false, or room_for
  // did), without counting an ask.
  bool stopped() const { return stopped_; }
  // Whether `bytes` more, about to be taken at once (a program's room for
  // a long list), fit within the run's bound beside what the compile
  // holds (as the counting allocator would count them; where none counts,
  // they fit): if not, the compile stops as a look past the bound stops
  // it, before they are taken.
  bool room_for(std::size_t bytes);
  // The error the compile answers once stopped.
  std::optional<EvalError> take_stop();

  static constexpr std::uint64_t kInterval = 1024;

 private:
  bool look();
  bool within_memory(std::size_t more);

  Engine& engine_;
  CompileWatch* outer_;
  std::int64_t memory_base_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
  std::optional<EvalError> stop_;
};

}  // namespace knotwarden::engine
