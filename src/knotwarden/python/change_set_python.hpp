// A change set as Python data: its plain-data form, the dictionaries, lists
// and scalars a JSON document of the set loads as (keys in the order
// commit_seq, committed_at, node_sequence, edge_sequence, metadata when it
// has a principal or attributes, mutations; each mutation {"op": ..., its
// fields}), built straight from the set, with no text between. Values take
// JSON's forms: a UUID is {"@type": "g:UUID", "@value": "<text>"}, an
// object holding an "@type" key is wrapped as {"@type": "knotwarden:Object",
// "@value": {...}}, a map with any keys is {"@type": "g:Map", "@value":
// [key, value, ...]}.
//
// Property values are walked with an explicit stack (they nest as deep as
// the value model allows). Runs on the Python thread, interpreter lock
// held.
#pragma once

#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/python/module_state.hpp"

namespace knotwarden::python {

// The change set's Python data, or null with the Python error set. What its
// JSON text cannot hold (a NaN or an infinite float, a damaged compressed
// text) raises "cannot serialize the change set: <why>".
PyObject* change_set_to_python(const ModuleState& state, const graph::ChangeSet& changes);

}  // namespace knotwarden::python
