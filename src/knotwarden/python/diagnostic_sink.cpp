#include "knotwarden/python/diagnostic_sink.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/python/python_api.hpp"

namespace knotwarden::python {

namespace internal {
std::atomic<bool> g_diagnostics_queued{false};
}  // namespace internal

namespace {

struct QueuedEvent {
  int python_level;
  std::string logger;
  std::string text;
};

int python_level(base::DiagnosticLevel level) {
  switch (level) {
    case base::DiagnosticLevel::Error: return 40;
    case base::DiagnosticLevel::Warn: return 30;
    case base::DiagnosticLevel::Info: return 20;
    case base::DiagnosticLevel::Debug: return 10;
    case base::DiagnosticLevel::Trace: return 5;
  }
  return 30;
}

// "knotwarden::store" -> "knotwarden.store"; a target outside the library's
// names goes under "knotwarden" whole.
std::string logger_name(std::string_view target) {
  std::string out;
  if (!target.starts_with("knotwarden")) out = "knotwarden.";
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.substr(i, 2) == "::") {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out.empty() || out == "knotwarden." ? std::string("knotwarden") : out;
}

// The message, then the fields as "name=value" in parentheses.
std::string event_text(const base::DiagnosticEvent& e) {
  std::string text(e.message);
  if (e.fields.empty()) return text;
  text += " (";
  bool first = true;
  for (const base::DiagnosticField& f : e.fields) {
    if (!first) text += ", ";
    first = false;
    text += f.name;
    text += '=';
    if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
      text += std::to_string(*n);
    } else {
      text += std::get<std::string_view>(f.value);
    }
  }
  text += ')';
  return text;
}

class QueueingSink final : public base::DiagnosticSink {
 public:
  // fork() waits for the queue: a child never finds it held by a thread it
  // lacks.
  QueueingSink() { base::os::hold_across_fork(mu_); }
  void on_event(const base::DiagnosticEvent& event) override {
    QueuedEvent queued{python_level(event.level), logger_name(event.target), event_text(event)};
    const std::lock_guard lock(mu_);
    if (events_.size() >= kQueuedDiagnosticsBound) {
      ++dropped_;
    } else {
      events_.push_back(std::move(queued));
    }
    internal::g_diagnostics_queued.store(true, std::memory_order_relaxed);
  }
  std::vector<QueuedEvent> take(std::uint64_t& dropped) {
    const std::lock_guard lock(mu_);
    dropped = std::exchange(dropped_, 0);
    internal::g_diagnostics_queued.store(false, std::memory_order_relaxed);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<QueuedEvent> events_;  // guarded by mu_
  std::uint64_t dropped_ = 0;        // guarded by mu_
};

// Never destroyed: emitters on other threads may outlive static
// destruction at exit.
const std::shared_ptr<QueueingSink>& queueing_sink() {
  static const auto* sink = new std::shared_ptr<QueueingSink>(std::make_shared<QueueingSink>());
  return *sink;
}

// One event to `logging`; a failure is cleared (reporting never fails the
// call that reports).
void log_one(PyObject* logging, const QueuedEvent& e) {
  PyRef logger(PyObject_CallMethod(logging, "getLogger", "s", e.logger.c_str()));
  if (!logger) {
    PyErr_Clear();
    return;
  }
  PyRef done(PyObject_CallMethod(logger.get(), "log", "is#", e.python_level, e.text.data(),
                                 static_cast<Py_ssize_t>(e.text.size())));
  if (!done) PyErr_Clear();
}

// The interpreter lock is held wherever this is read or written.
thread_local bool t_delivering = false;

}  // namespace

void install_python_diagnostic_sink() {
  static std::once_flag once;
  std::call_once(once, [] { base::set_diagnostic_sink(queueing_sink(), base::DiagnosticLevel::Debug); });
}

void deliver_queued_diagnostics() noexcept {
  if (t_delivering) return;
  t_delivering = true;
  try {
    std::uint64_t dropped = 0;
    std::vector<QueuedEvent> events = queueing_sink()->take(dropped);
    if (!events.empty() || dropped != 0) {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      if (PyRef logging(PyImport_ImportModule("logging")); logging) {
        for (const QueuedEvent& e : events) log_one(logging.get(), e);
        if (dropped != 0) {
          log_one(logging.get(),
                  {30, "knotwarden",
                   std::to_string(dropped) + " diagnostic event(s) were dropped: more than " +
                       std::to_string(kQueuedDiagnosticsBound) + " came between two calls into the module"});
        }
      } else {
        PyErr_Clear();
      }
      PyErr_Restore(type, value, traceback);
    }
  } catch (...) {
    // Reporting must never fail the call that reports.
  }
  t_delivering = false;
}

}  // namespace knotwarden::python
