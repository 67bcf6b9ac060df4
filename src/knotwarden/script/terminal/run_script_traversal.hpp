// Running a script's recorded traversal against a shared graph: the lock,
// the compile, the access checks, and the one terminal runner of the
// traversal area. Every terminal method of a script traversal ends here
// (script_terminal.hpp decides whether the traversal writes and which graph
// it runs against, and hands over the pipeline it compiled for that: a
// compile reads nothing of the graph).
//
// Lock policy: the write lock for a traversal that writes, else the read
// lock, taken once and held from before the run's own compile (if it has
// one) until after the answer is built (results, renderings and subgraphs
// see the graph as the run left it). A thread that already holds the graph (a whole-script unit holds its
// write lock for the whole script) runs under that hold instead of waiting
// for a lock it can never get: its writes join the unit. Runs on the
// calling thread.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/traversal/run/terminal.hpp"

namespace knotwarden::access {
class Authorizer;
}  // namespace knotwarden::access

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::script {

using traversal::TerminalAnswer;
using traversal::TerminalRequest;

// Runs `traversal` for `request` on `graph`. `writes` is the caller's answer
// to whether the pipeline writes (it picks the lock). Every request of the
// traversal's source, each g.with() key and each step is put to
// `authorizer` first; a null authorizer refuses everything. A compile
// failure is the answer's error. `compiled`, when given, is the recording
// already compiled (compile_pipeline(traversal, true)) and is run instead of
// compiling it again. `kept`, when given (and no `compiled`), is the
// thread's kept recording of it (traversal/run/kept_plans.hpp).
TerminalAnswer run_script_traversal(graph::SharedGraph& graph,
                                    const traversal::compiler::ScriptGraphTraversalSource& traversal,
                                    bool writes, TerminalRequest request,
                                    std::shared_ptr<const access::Authorizer> authorizer,
                                    std::optional<traversal::step::Pipeline> compiled = std::nullopt,
                                    std::shared_ptr<traversal::KeptRecording> kept = nullptr);

// The answer of `request`'s kind that carries `error` (for execute, inside
// its record).
TerminalAnswer failed_answer(const TerminalRequest& request, Error error);

// One empty graph for the whole process, created on first use and only ever
// read-locked: what read-only traversals without a graph run against.
graph::SharedGraph& shared_empty_graph();

}  // namespace knotwarden::script
