#include "knotwarden/traversal/run/kept_plans.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/plan_key.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"

namespace knotwarden::traversal {
namespace {

class KeptRecordings {
 public:
  std::shared_ptr<KeptRecording> find_or_make(const compiler::ScriptGraphTraversalSource& recording) {
    std::optional<UnchargedAllocations> uncharged(std::in_place);
    // The buffer outlives the lookup only: the key is copied out before
    // anything that may key another recording on this thread runs.
    if (!compiler::write_plan_key(recording, key_buffer_)) return nullptr;
    if (const auto it = kept_.find(key_buffer_); it != kept_.end()) {
      add_skipped_allocations(it->second->compile_allocations);
      return it->second;
    }
    if (!sightings_.seen_again(key_buffer_)) return nullptr;
    std::optional<std::string> key(key_buffer_);
    uncharged.reset();
    const std::uint64_t before = base::thread_allocation_counters().allocations;
    Result<step::Pipeline> compiled = compiler::compile_pipeline(recording, true);
    if (!compiled) return nullptr;
    const std::uint64_t compile_allocations = base::thread_allocation_counters().allocations - before;
    compiler::name_root_source(*compiled);
    const UnchargedAllocations keeping;
    auto kept = std::make_shared<KeptRecording>();
    kept->compile_allocations = compile_allocations;
    kept->writes = pipeline_mutates(*compiled);
    kept->written = std::move(*compiled);
    if (kept_.size() >= kMaxKept || held_bytes_ + key->size() > kMaxHeldBytes) {
      kept_.clear();
      held_bytes_ = 0;
    }
    held_bytes_ += key->size();
    kept_.emplace(std::move(*key), kept);
    return kept;
  }

 private:
  static constexpr std::size_t kMaxKept = 256;
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;

  // Shared with the runs that hold one, so that starting over never frees
  // a recording a run (a run inside a run, say) still reads.
  std::unordered_map<std::string, std::shared_ptr<KeptRecording>> kept_;
  std::size_t held_bytes_ = 0;
  compiler::PlanKeySightings sightings_;
  std::string key_buffer_;
};

thread_local KeptRecordings t_kept_recordings;
thread_local KeptPlanAllocations t_kept_plan_allocations;

// Prepared plans per recording: one per set of options a script uses, so a
// handful; a recording run under ever new options keeps the last few.
constexpr std::size_t kMaxPreparedPerRecording = 8;

}  // namespace

std::shared_ptr<const PreparedPlan> KeptRecording::find_prepared(const std::string& key) const {
  for (const auto& [k, plan] : prepared) {
    if (k == key) return plan;
  }
  return nullptr;
}

void KeptRecording::keep_prepared(std::string key, std::shared_ptr<const PreparedPlan> plan) {
  const UnchargedAllocations keeping;
  if (prepared.size() >= kMaxPreparedPerRecording) prepared.erase(prepared.begin());
  prepared.emplace_back(std::move(key), std::move(plan));
}

std::shared_ptr<KeptRecording> kept_recording(const compiler::ScriptGraphTraversalSource& recording) {
  return t_kept_recordings.find_or_make(recording);
}

KeptPlanAllocations kept_plan_allocations() { return t_kept_plan_allocations; }

UnchargedAllocations::UnchargedAllocations()
    : counters_(&base::this_thread_allocation_counters()), start_(counters_->allocations) {}

UnchargedAllocations::~UnchargedAllocations() { t_kept_plan_allocations.uncharged += counters_->allocations - start_; }

void add_skipped_allocations(std::uint64_t n) { t_kept_plan_allocations.skipped += n; }

}  // namespace knotwarden::traversal
