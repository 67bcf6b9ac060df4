#include "knotwarden/base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace knotwarden::base {
namespace {

class RecordingSink final : public DiagnosticSink {
 public:
  void on_event(const DiagnosticEvent& event) override {
    const std::lock_guard lock(mu_);
    levels_.push_back(event.level);
  }
  std::vector<DiagnosticLevel> levels() {
    const std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  std::mutex mu_;
  std::vector<DiagnosticLevel> levels_;
};

constexpr DiagnosticLevel kAll[] = {DiagnosticLevel::Error, DiagnosticLevel::Warn, DiagnosticLevel::Info,
                                    DiagnosticLevel::Debug, DiagnosticLevel::Trace};

// The process sink takes the levels down to its finest; a capture of the
// raising thread takes every level whatever the sink; and diagnostics_wanted
// says exactly whether an event of a level would reach either.
TEST(DiagnosticsTest, TheSinkTakesTheLevelsDownToItsFinestAndACaptureTakesAll) {
  for (const DiagnosticLevel finest : kAll) {
    SCOPED_TRACE(static_cast<int>(finest));
    auto sink = std::make_shared<RecordingSink>();
    set_diagnostic_sink(sink, finest);
    std::vector<DiagnosticLevel> expected;
    for (const DiagnosticLevel level : kAll) {
      const bool taken = static_cast<int>(level) <= static_cast<int>(finest);
      EXPECT_EQ(diagnostics_wanted(level), taken);
      emit_diagnostic({level, "knotwarden::test", "event", {}});
      if (taken) expected.push_back(level);
    }
    EXPECT_EQ(sink->levels(), expected);
    {
      const ScopedDiagnosticCapture capture;
      for (const DiagnosticLevel level : kAll) {
        EXPECT_TRUE(diagnostics_wanted(level));
        emit_diagnostic({level, "knotwarden::test", "captured", {}});
      }
      EXPECT_EQ(capture.events().size(), std::size(kAll));
    }
    // The captured events reached the sink too, by its levels.
    EXPECT_EQ(sink->levels().size(), 2 * expected.size());
    set_diagnostic_sink(nullptr);
    for (const DiagnosticLevel level : kAll) EXPECT_FALSE(diagnostics_wanted(level));
    emit_diagnostic({DiagnosticLevel::Error, "knotwarden::test", "after", {}});
    EXPECT_EQ(sink->levels().size(), 2 * expected.size());
  }
}

}  // namespace
}  // namespace knotwarden::base
