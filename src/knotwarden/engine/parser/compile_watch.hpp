// CompileWatch: what keeps a compile within the limits of the run it
// serves. A compile is work the run does before its first operation: a
// script of a million statements, or a switch of a hundred thousand arms,
// takes its time and its memory then, where the operation count does not
// look. The parser asks at every token it reads and the optimizer at every
// statement it visits; every kInterval-th asking looks at the run's
// progress callback (its time-out and interrupt) and at the memory the
// compile holds against the run's bound. Once stopped it stays stopped:
// the parser reads the end of the text from then on and the optimizer
// leaves the rest as it is, and the compile answers the stop.
//
// Lives on the compiling thread's stack for one compile; the Engine points
// at it meanwhile (Engine::compile_watch), and nothing keeps it after.
#pragma once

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
  ~CompileWatch();
  CompileWatch(const CompileWatch&) = delete;
  CompileWatch& operator=(const CompileWatch&) = delete;

  // False once the compile must stop; cheap between looks.
  bool tick() {
    if (stopped_) return false;
    if (++count_ % kInterval != 0) return true;
    return look();
  }
  // The error the compile answers once stopped.
  std::optional<EvalError> take_stop();

  static constexpr std::uint64_t kInterval = 1024;

 private:
  bool look();

  Engine& engine_;
  CompileWatch* outer_;
  std::int64_t memory_base_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
  std::optional<EvalError> stop_;
};

}  // namespace knotwarden::engine
