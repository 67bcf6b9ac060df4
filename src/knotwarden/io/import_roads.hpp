#pragma once

namespace knotwarden::io {

// Whether the GraphML and GraphSON readers add each vertex and each edge
// with an id into the graph as it is read, instead of in runs or stretches
// (with or without a memory budget). The runs give the graph, its orders and the first error of the
// adds made one at a time; this road is what the tests hold them to,
// through the public file calls. Read once by an import at its start.
bool imports_add_each_when_read();

// Sets it for every later import in the process. For tests only.
void set_imports_add_each_when_read_for_testing(bool each);

}  // namespace knotwarden::io
