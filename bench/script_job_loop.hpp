// The loop of the benchmarks that run a script as a job against a graph, as
// a caller of the script layer does: every iteration is one whole job (the
// thread's compile cache and kept run parts included), with the policy that
// allows everything. A failure stops the case with the error's message.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"

namespace knotwarden::bench {

// `take` receives each job's result.
template <typename Take>
void time_script_jobs(benchmark::State& state, const std::shared_ptr<graph::SharedGraph>& graph,
                      std::string_view text, Take take) {
  const auto authorizer = std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
  const script::ScriptRunInput in{text, nullptr, script::ScriptLimits{}, authorizer};
  for (auto _ : state) {
    const script::RaisedErrorScope raised;
    script::RunResult r = script::script_job_body(graph, in, false);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    take(*r);
  }
}

}  // namespace knotwarden::bench
