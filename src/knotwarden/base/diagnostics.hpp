// Diagnostic events: the one channel through which library code reports
// things that are not errors of the running operation (a damaged compressed
// value, step traces). Each event has a level, a target naming the code that
// raised it (for example "knotwarden::value::compressed"), a fixed message
// and a few named fields, each a number or a text (an element id).
//
// Delivery: to the process-wide sink when one is installed and the event is
// at least as important as the finest level it takes (the Python binding
// routes events to Python logging, step traces excepted), and to every
// capture alive on the raising thread. With neither, an event costs one
// atomic load.
//
// Thread-safe: any thread may emit; installing the process sink is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace knotwarden::base {

// From the most important to the finest.
enum class DiagnosticLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

// A field's value is borrowed for the call: a sink that keeps it copies it.
struct DiagnosticField {
  std::string_view name;
  std::variant<std::int64_t, std::string_view> value;
};

struct DiagnosticEvent {
  DiagnosticLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const DiagnosticField> fields;
};

// Receives events; called on the raising thread, so it must be thread-safe.
// What it throws is swallowed: reporting never fails the operation.
class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual void on_event(const DiagnosticEvent& event) = 0;
};

// Installs (or with nullptr removes) the process-wide sink, which receives
// the events of level `finest` and the more important ones.
void set_diagnostic_sink(std::shared_ptr<DiagnosticSink> sink, DiagnosticLevel finest = DiagnosticLevel::Trace);

void emit_diagnostic(const DiagnosticEvent& event) noexcept;

// Whether an event of `level` raised now on this thread would reach anyone
// (the process sink or a capture of this thread): callers that must format
// an expensive message ask first, so that nobody listening costs nothing.
bool diagnostics_wanted(DiagnosticLevel level) noexcept;

// An owned copy of an event, as a capture keeps it.
struct CapturedDiagnostic {
  DiagnosticLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::variant<std::int64_t, std::string>>> fields;

  // The text of the field `name`, if the event has one that is a text.
  std::optional<std::string_view> text_field(std::string_view name) const;
  // The number of the field `name`, if the event has one that is a number.
  std::optional<std::int64_t> number_field(std::string_view name) const;
};

// Collects the events raised on the constructing thread while it lives.
// Captures nest; each sees the events raised during its own lifetime. Must be
// destroyed on the thread that made it, in reverse order of creation.
class ScopedDiagnosticCapture {
 public:
  ScopedDiagnosticCapture();
  ~ScopedDiagnosticCapture();
  ScopedDiagnosticCapture(const ScopedDiagnosticCapture&) = delete;
  ScopedDiagnosticCapture& operator=(const ScopedDiagnosticCapture&) = delete;

  const std::vector<CapturedDiagnostic>& events() const noexcept { return events_; }

 private:
  friend void emit_diagnostic(const DiagnosticEvent& event) noexcept;

  ScopedDiagnosticCapture* outer_;
  std::vector<CapturedDiagnostic> events_;
};

}  // namespace knotwarden::base
