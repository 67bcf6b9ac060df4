// Diagnostic forms of traversers and traverser batches, as the executor's
// step-trace events carry them: "Traverser { value: Vertex(v[1#1]), path:
// PathRef(0), bulk: 1, sack: SackRef(4294967295) }". The value prints by the
// graph area's rule (graph/diagnostic_form.hpp), which reads a Graph value's
// counts under that graph's read lock.
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {

// Each appends the diagnostic form to `out`.
void write_diag(std::string& out, const Traverser& t);
// "[Traverser { .. }, ..]".
void write_diag(std::string& out, const TraverserBatch& batch);
// "SackRef(<n>)": a reference into the run's sack arena.
void write_sack_ref_diag(std::string& out, SackRef sack);

std::string diag(const Traverser& t);
std::string diag(const TraverserBatch& batch);

}  // namespace knotwarden::traversal
