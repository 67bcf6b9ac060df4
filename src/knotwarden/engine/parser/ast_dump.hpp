// The debug dump of a compiled script: its statements and expressions, node
// by node, and the script functions of its module. It reads the syntax tree
// and the module the parser builds, so it sits with the parser.
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine {

// Debug text of a syntax tree. Hashes are process-keyed, so dumps meant for
// comparison leave them out.
struct DumpOptions {
  bool hashes = false;
  // Each operator's and op-assignment's site number (FnCallExpr::site).
  bool sites = false;
};
std::string dump_expr(const Expr& e, DumpOptions opt = {});
std::string dump_stmt(const Stmt& s, DumpOptions opt = {});
std::string dump_ast(const Ast& ast, DumpOptions opt = {});
std::string node_flags_text(std::uint8_t flags);

}  // namespace knotwarden::engine
