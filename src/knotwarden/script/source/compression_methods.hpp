// The compression-rule methods of a traversal source: g.define_compression(map),
// g.compressions(), g.drop_compression(name) and g.recompress(name). Inside
// an atomic or dry run they work on the run's held graph, so their changes
// join its unit.
#pragma once

namespace knotwarden::script {

struct RegistrationEngine;

void compression_methods_registrar(RegistrationEngine& registry);

}  // namespace knotwarden::script
