#include "knotwarden/script/raised_errors.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/thread_block.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::script {

namespace {

struct RaisedRecord {
  engine::ImmutableString text;  // held, so its address names only this raise
  Error record;
};

// At most this many records are kept per run: a script that raises and
// catches in a loop must not grow the list without bound. The newest win.
constexpr std::size_t kMaxRecords = 64;

struct RaisedRecords {
  bool active = false;
  std::vector<RaisedRecord> records;
};

RaisedRecords& thread_raised() { return base::thread_block<RaisedRecords>(); }

const engine::ImmutableString* raised_text(const engine::EvalAltResult& e) {
  if (e.kind != engine::EvalErrorKind::ErrorRuntime || e.value.tag() != engine::DynamicTag::Str) return nullptr;
  return &e.value.as_string();
}

}  // namespace

void remember_raised_record(const engine::EvalAltResult& raised, Error record) {
  RaisedRecords& kept = thread_raised();
  if (!kept.active) return;
  const engine::ImmutableString* text = raised_text(raised);
  if (text == nullptr) return;
  if (kept.records.size() >= kMaxRecords) kept.records.erase(kept.records.begin());
  kept.records.push_back({*text, std::move(record)});
}

// What raising one error costs at least, in the run's work budget: the
// rendering with its help lines takes about as long as this many script
// operations, so a loop that raises and catches meets the operation limit
// as fast as one doing the same work in operations.
constexpr std::uint64_t kRaisedErrorWork = 256;

engine::EvalError raise_recorded_error(Error record) {
  std::string text = error::render_traversal_error_with_help(*record);
  engine::count_value_work(kRaisedErrorWork + text.size());
  engine::EvalError raised = engine::runtime_error_from_string(std::move(text));
  remember_raised_record(*raised, std::move(record));
  return raised;
}

std::optional<Error> raised_record_of(const engine::EvalAltResult& error) {
  const engine::EvalAltResult* e = &error;
  while ((e->kind == engine::EvalErrorKind::ErrorInFunctionCall ||
          e->kind == engine::EvalErrorKind::ErrorInModule) &&
         e->inner) {
    e = e->inner.get();
  }
  const engine::ImmutableString* text = raised_text(*e);
  if (text == nullptr) return std::nullopt;
  const RaisedRecords& kept = thread_raised();
  for (auto it = kept.records.rbegin(); it != kept.records.rend(); ++it) {
    if (it->text.view().data() == text->view().data()) {
      return Error(std::make_unique<error::TraverserError>(*it->record));
    }
  }
  return std::nullopt;
}

RaisedErrorScope::RaisedErrorScope() {
  RaisedRecords& kept = thread_raised();
  outermost_ = !kept.active;
  kept.active = true;
}

RaisedErrorScope::~RaisedErrorScope() {
  if (!outermost_) return;
  RaisedRecords& kept = thread_raised();
  kept.active = false;
  kept.records.clear();
}

}  // namespace knotwarden::script
