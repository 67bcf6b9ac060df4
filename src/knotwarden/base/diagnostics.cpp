#include "knotwarden/base/diagnostics.hpp"

#include <atomic>
#include <mutex>

#include "knotwarden/base/os/fork_generation.hpp"

namespace knotwarden::base {
namespace {

// The process-wide sink: the one mutable global of this file, installed by
// the host and read by every emitting thread. Under a mutex that fork()
// waits for, so that a child never inherits it held by a thread it lacks.
struct ProcessSink {
  std::mutex mu;
  std::shared_ptr<DiagnosticSink> sink;  // guarded by mu
  ProcessSink() { os::hold_across_fork(mu); }
};
ProcessSink& process_sink() {
  static auto* s = new ProcessSink();  // never destroyed: emitters may outlive exit
  return *s;
}
// The finest level the sink takes, as a number; -1: no sink.
std::atomic<int> g_sink_finest{-1};

bool sink_takes(DiagnosticLevel level) noexcept {
  return static_cast<int>(level) <= g_sink_finest.load(std::memory_order_acquire);
}

thread_local ScopedDiagnosticCapture* t_innermost_capture = nullptr;

}  // namespace

void set_diagnostic_sink(std::shared_ptr<DiagnosticSink> sink, DiagnosticLevel finest) {
  const int takes = sink != nullptr ? static_cast<int>(finest) : -1;
  {
    ProcessSink& p = process_sink();
    const std::lock_guard lock(p.mu);
    p.sink = std::move(sink);
  }
  g_sink_finest.store(takes, std::memory_order_release);
}

void emit_diagnostic(const DiagnosticEvent& event) noexcept {
  try {
    for (auto* c = t_innermost_capture; c != nullptr; c = c->outer_) {
      CapturedDiagnostic copy{event.level, std::string(event.target),
                              std::string(event.message), {}};
      for (const auto& f : event.fields) {
        if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
          copy.fields.emplace_back(std::string(f.name), *n);
        } else {
          copy.fields.emplace_back(std::string(f.name),
                                   std::string(std::get<std::string_view>(f.value)));
        }
      }
      c->events_.push_back(std::move(copy));
    }
    if (sink_takes(event.level)) {
      std::shared_ptr<DiagnosticSink> sink;
      {
        ProcessSink& p = process_sink();
        const std::lock_guard lock(p.mu);
        sink = p.sink;
      }
      if (sink) sink->on_event(event);
    }
  } catch (...) {
    // Reporting must never fail the operation that reports.
  }
}

bool diagnostics_wanted(DiagnosticLevel level) noexcept {
  return t_innermost_capture != nullptr || sink_takes(level);
}

std::optional<std::string_view> CapturedDiagnostic::text_field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n != name) continue;
    if (const auto* t = std::get_if<std::string>(&v)) return std::string_view(*t);
  }
  return std::nullopt;
}

std::optional<std::int64_t> CapturedDiagnostic::number_field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n != name) continue;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  }
  return std::nullopt;
}

ScopedDiagnosticCapture::ScopedDiagnosticCapture() : outer_(t_innermost_capture) {
  t_innermost_capture = this;
}

ScopedDiagnosticCapture::~ScopedDiagnosticCapture() { t_innermost_capture = outer_; }

}  // namespace knotwarden::base
