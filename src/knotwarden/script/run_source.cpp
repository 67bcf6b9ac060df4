#include "knotwarden/script/run_source.hpp"

namespace knotwarden::script {

engine::Dynamic run_source_over(const std::shared_ptr<graph::SharedGraph>&, const SharedAccess&) {
  return engine::Dynamic::unit();
}

engine::Dynamic detached_source(const SharedAccess&, bool) { return engine::Dynamic::unit(); }

bool is_run_source(const engine::Dynamic&) { return false; }

engine::EngineResult<engine::Dynamic> run_source_to_list(const engine::Dynamic& v) { return v; }

}  // namespace knotwarden::script
