// The diagnostic Debug text of syntax trees: one node per line, children
// indented under their parent, every expression ending in " @ " and its
// start position. Trees are bounded by the parser's depth limits, so the
// recursion here is bounded too.
#include <cstdio>
#include <string>
#include <vector>

#include "knotwarden/engine/parser/ast_dump.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

// Joins the path's names with "::", so a path of a and b gives "a::b" and an empty path gives an
// empty string. The index is not part of the text; the dump adds it separately.
std::string Namespace::text() const {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += "::";
    out += path[i].name.view();
  }
  return out;
}

// Names come out in table order, joined by " | ", whatever the order of the bits. Each named bit
// is cleared from rest, so bits without a name still show up, as one hex number at the end. Zero
// gives an empty string, which is why callers test for it before adding brackets.
std::string node_flags_text(std::uint8_t flags) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {node_flags::kConstant, "CONSTANT"},
      {node_flags::kExported, "EXPORTED"},
      {node_flags::kNegated, "NEGATED"},
      {node_flags::kBreak, "BREAK"}};
  std::string out;
  std::uint8_t rest = flags;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    rest = static_cast<std::uint8_t>(rest & ~bit);
  }
  if (rest != 0) {
    // The longest text is "0xff" and its terminator, five bytes.
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%x", rest);
    if (!out.empty()) out += " | ";
    out += buf;
  }
  return out;
}

namespace {

// Zero-padded to 16 digits, so hashes have one width in the dump; with the terminator that takes
// 17 of the 24 bytes.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// An identifier without a position is printed as its quoted name alone, with no " @ " part.
std::string ident_text(const Ident& i) {
  std::string out = internal::quoted(i.name.view());
  if (!i.pos.is_none()) out += " @ " + i.pos.debug();
  return out;
}

// Walks a tree and gathers its text in out_, which grows through line() alone; the other methods
// decide the text and the depth, each level being two spaces. expr, call, block and stmt call one
// another, since an expression can hold a block and a statement a call. One Dumper serves one
// dump, ended by take().
class Dumper {
 public:
  explicit Dumper(DumpOptions opt) : opt_(opt) {}

  void line(int depth, const std::string& text) {
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    out_ += text;
    out_.push_back('\n');
  }

  // Prints one of three forms: the native hash marked "native only" when there is no script hash,
  // a single number when both are equal, and otherwise the pair with the script hash first.
  // Without the hashes option the line is left out altogether.
  void hashes(int depth, const CallHashes& h) {
    if (!opt_.hashes) return;
    if (!h.script) {
      line(depth, "hash: " + hex(h.native) + " (native only)");
    } else if (*h.script == h.native) {
      line(depth, "hash: " + hex(h.native));
    } else {
      line(depth, "hash: (" + hex(*h.script) + ", " + hex(h.native) + ")");
    }
  }

  // Shared by method calls, function calls and call statements. The position is a parameter
  // because expressions pass pos() and statements own_pos(). Details come before the arguments,
  // all one level below the head, so a reader must tell them apart by their labels.
  void call(int depth, const char* head, const FnCallExpr& c, Position pos) {
    std::string first = std::string(head) + " FnCallExpr " + internal::quoted(c.name.view());
    if (!c.ns.empty()) first += " in " + c.ns.text();
    if (c.ns.index != 0) first += " #" + std::to_string(c.ns.index);
    line(depth, first + " @ " + pos.debug());
    hashes(depth + 1, c.hash);
    if (c.op_token) line(depth + 1, "op_token: " + token_debug(operator_token(c)));
    // Site 0 is left out even when sites are asked for.
    if (opt_.sites && c.site != 0) line(depth + 1, "site: " + std::to_string(c.site));
    if (c.capture_parent_scope) line(depth + 1, "capture_parent_scope: true");
    for (const Expr& a : c.args) expr(depth + 1, a);
  }

  // A block shows its span rather than a single position, and nothing when the span is none. An
  // empty block still prints its head line.
  void block(int depth, const char* head, const StmtBlock& b) {
    std::string first = head;
    if (!b.span.is_none()) first += " @ " + b.span.text();
    line(depth, first);
    for (const Stmt& s : b.statements) stmt(depth + 1, s);
  }

  // Each case prints its own head line and returns. There is no default, so a kind added to
  // ExprKind prints nothing until it gets a case here. Most cases end in the start position held
  // in at; calls, Dot and Index use the node's own pos() instead.
  void expr(int depth, const Expr& e) {
    const std::string at = " @ " + expr_start_position(e).debug();
    switch (e.kind()) {
      case ExprKind::DynamicConstant:
        line(depth, "DynamicConstant " + debug_dynamic(e.as<ConstantNode>().value) + at);
        return;
      case ExprKind::BoolConstant: line(depth, std::string(e.bool_value() ? "true" : "false") + at); return;
      case ExprKind::IntegerConstant: line(depth, std::to_string(e.int_value()) + at); return;
      // Wrapped in a Dynamic so that the number is written by the same debug_dynamic as a
      // DynamicConstant.
      case ExprKind::FloatConstant: line(depth, debug_dynamic(Dynamic::from_float(e.float_value())) + at); return;
      case ExprKind::CharConstant: line(depth, debug_dynamic(Dynamic::from_char(e.char_value())) + at); return;
      case ExprKind::StringConstant: line(depth, internal::quoted(e.string_value().view()) + at); return;
      case ExprKind::Unit: line(depth, "()" + at); return;
      case ExprKind::ThisPtr: line(depth, "ThisPtr" + at); return;
      case ExprKind::InterpolatedString:
      case ExprKind::Array:
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Coalesce: {
        // The names must keep the order of the indexes chosen below, where whatever is not one of
        // the first four falls through to 4, Coalesce.
        static constexpr const char* kNames[] = {"InterpolatedString", "Array", "And", "Or", "Coalesce"};
        const int i = e.kind() == ExprKind::InterpolatedString ? 0
                      : e.kind() == ExprKind::Array           ? 1
                      : e.kind() == ExprKind::And             ? 2
                      : e.kind() == ExprKind::Or              ? 3
                                                              : 4;
        line(depth, kNames[i] + at);
        for (const Expr& item : e.elements()) expr(depth + 1, item);
        return;
      }
      case ExprKind::Map:
        line(depth, "Map" + at);
        for (const auto& [k, v] : e.as<MapNode>().entries) {
          // The key takes a line of its own, and its value goes one level deeper, so that values
          // of several lines stay under their key.
          line(depth + 1, ident_text(k) + ":");
          expr(depth + 2, v);
        }
        return;
      case ExprKind::Variable: {
        const VariableNode& v = e.as<VariableNode>();
        std::string text = "Variable(";
        // The namespace index is shown only along with a path: index 2 and path a give "Variable(2
        // -> a::x". After the name come byte1 and then the node's index, each as " #n" and each
        // left out when 0.
        if (!v.ns.empty()) {
          if (v.ns.index != 0) text += std::to_string(v.ns.index) + " -> ";
          text += v.ns.text() + "::";
        }
        text += v.name.view();
        if (e.byte1() != 0) text += " #" + std::to_string(e.byte1());
        if (v.index != 0) text += " #" + std::to_string(v.index);
        if (opt_.hashes && v.hash != 0) text += " hash " + hex(v.hash);
        line(depth, text + ")" + at);
        return;
      }
      case ExprKind::Property: {
        const PropertyNode& p = e.as<PropertyNode>();
        line(depth, "Property(" + p.name.str() + ")" + at);
        if (opt_.hashes) {
          line(depth + 1, p.getter.str() + " " + hex(p.getter_hash) + ", " + p.setter.str() + " " +
                              hex(p.setter_hash));
        }
        return;
      }
      case ExprKind::MethodCall: call(depth, "MethodCall", e.as<FnCallExpr>(), e.pos()); return;
      case ExprKind::FnCall: call(depth, "FnCall", e.as<FnCallExpr>(), e.pos()); return;
      case ExprKind::Stmt: block(depth, "ExprStmtBlock", e.as<BlockNode>().block); return;
      case ExprKind::Dot:
      case ExprKind::Index: {
        std::string head = e.kind() == ExprKind::Dot ? "Dot" : "Index";
        // byte1 holds node flags for these two kinds, whereas the Variable case prints it as a
        // plain number.
        if (e.byte1() != 0) head += " [" + node_flags_text(e.byte1()) + "]";
        line(depth, head + " @ " + e.pos().debug());
        expr(depth + 1, e.as<BinaryExpr>().lhs);
        expr(depth + 1, e.as<BinaryExpr>().rhs);
        return;
      }
      case ExprKind::Custom: {
        const CustomExpr& c = e.as<CustomExpr>();
        std::string head = "Custom [";
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
          head += (i > 0 ? ", " : "") + internal::quoted(c.tokens[i].view());
        }
        head += "] state " + debug_dynamic(c.state);
        if (c.scope_may_be_changed) head += " scope_may_be_changed";
        if (c.self_terminated) head += " self_terminated";
        line(depth, head + at);
        for (const Expr& input : c.inputs) expr(depth + 1, input);
        return;
      }
    }
  }

  // The shared shape of If, While, Do, TryCatch and For: the expression, then the body, then the
  // branch for If and TryCatch. Both blocks have the head "Block", so their order tells them
  // apart, and an If with an empty branch still prints the second one.
  void flow(int depth, const FlowControl& f, bool with_branch) {
    expr(depth, f.expr);
    block(depth, "Block", f.body);
    if (with_branch) block(depth, "Block", f.branch);
  }

  void stmt(int depth, const Stmt& s) {
    const std::string at = " @ " + stmt_position(s).debug();
    // Built for every statement but printed just by Do, Var, BreakLoop and Return; flags on other
    // kinds don't appear in the dump.
    const std::string fl = s.flags() != 0 ? " [" + node_flags_text(s.flags()) + "]" : "";
    switch (s.kind()) {
      case StmtKind::Noop: line(depth, "Noop" + at); return;
      case StmtKind::If:
        line(depth, "If" + at);
        flow(depth + 1, s.as<FlowControl>(), true);
        return;
      case StmtKind::While:
        line(depth, "While" + at);
        flow(depth + 1, s.as<FlowControl>(), false);
        return;
      case StmtKind::Do:
        line(depth, "Do" + fl + at);
        flow(depth + 1, s.as<FlowControl>(), false);
        return;
      case StmtKind::TryCatch:
        line(depth, "TryCatch" + at);
        flow(depth + 1, s.as<FlowControl>(), true);
        return;
      case StmtKind::For: {
        const ForNode& f = s.as<ForNode>();
        std::string head = "For " + ident_text(f.var);
        if (f.counter) head += ", " + ident_text(*f.counter);
        line(depth, head + at);
        flow(depth + 1, f.flow, false);
        return;
      }
      case StmtKind::Switch: {
        const SwitchNode& sw = s.as<SwitchNode>();
        line(depth, "Switch" + at);
        expr(depth + 1, sw.item);
        const SwitchCasesCollection& c = sw.cases;
        // Each arm's values and ranges, gathered in one pass over the
        // cases and one over the ranges: a switch of many arms dumps in
        // time linear in them.
        std::vector<std::size_t> values(c.expressions.size(), 0);
        std::vector<std::string> ranges(c.expressions.size());
        // Only counts are taken here, so the order in which the cases are visited doesn't affect
        // the dump.
        for (const auto& [h, list] : c.cases) {
          for (const CaseKey& k : list) {
            // An index with no arm is skipped, since it would write past the end of values; the
            // ranges below get the same test.
            if (k.index < values.size()) ++values[k.index];
          }
        }
        for (const CaseRange& r : c.ranges) {
          if (r.index >= ranges.size()) continue;
          ranges[r.index] += " " + std::to_string(r.start) + (r.inclusive ? "..=" : "..") + std::to_string(r.end) +
                             " => " + std::to_string(r.index);
        }
        // Arms are printed in index order. Arm 0 with two values and an exclusive range from 10 to
        // 20 reads "case 0 (2 values) 10..20 => 0".
        for (std::size_t i = 0; i < c.expressions.size(); ++i) {
          std::string head = "case " + std::to_string(i);
          if (c.def_case && *c.def_case == i) head += " default";
          if (values[i] != 0) head += " (" + std::to_string(values[i]) + " values)";
          head += ranges[i];
          line(depth + 1, head);
          const GuardedExpr& g = c.expressions[i];
          // A condition that is the constant true and has no position counts as no guard and is
          // left out. A true that does have a position is printed under "if" like other
          // conditions.
          if (!(g.condition.kind() == ExprKind::BoolConstant && g.condition.bool_value() &&
                g.condition.pos().is_none())) {
            line(depth + 2, "if");
            expr(depth + 3, g.condition);
          }
          expr(depth + 2, g.expr);
        }
        return;
      }
      case StmtKind::Var: {
        const VarNode& v = s.as<VarNode>();
        std::string head = "Var " + ident_text(v.name);
        if (v.index != 0) head += " #" + std::to_string(v.index);
        line(depth, head + fl + at);
        expr(depth + 1, v.init);
        return;
      }
      case StmtKind::Assignment: {
        const AssignmentNode& a = s.as<AssignmentNode>();
        // A zero hash_op_assign marks plain assignment. Otherwise the head gives the compound
        // operator and then the operator it is built on, each with its token kind.
        if (a.op.hash_op_assign == 0) {
          line(depth, "Assignment =" + at);
        } else {
          std::string head = "Assignment OpAssignment " + a.op.op_assign_syntax + " (" +
                             std::string(token_kind_name(a.op.op_assign)) + ", " + a.op.op_syntax + " " +
                             std::string(token_kind_name(a.op.op)) + ")";
          if (opt_.hashes) head += " " + hex(a.op.hash_op_assign) + " " + hex(a.op.hash_op);
          if (opt_.sites) head += " site: " + std::to_string(a.op.site);
          line(depth, head + at);
        }
        expr(depth + 1, a.lhs);
        expr(depth + 1, a.rhs);
        return;
      }
      case StmtKind::FnCall: call(depth, "FnCall", s.as<FnCallExpr>(), s.own_pos()); return;
      case StmtKind::Block: block(depth, "Block", s.as<BlockNode>().block); return;
      case StmtKind::Expr:
        line(depth, "Expr" + at);
        // An Expr statement must hold an expression, for the pointer is followed without a test.
        // BreakLoop and Return below may come without a value and do test it.
        expr(depth + 1, *s.as<ExprStmtNode>().expr);
        return;
      case StmtKind::BreakLoop:
      case StmtKind::Return: {
        const char* name = s.kind() == StmtKind::BreakLoop ? "BreakLoop" : "Return";
        line(depth, name + fl + at);
        const auto& value = s.as<ExprStmtNode>().expr;
        if (value) expr(depth + 1, *value);
        return;
      }
      case StmtKind::Import: {
        const ImportNode& i = s.as<ImportNode>();
        line(depth, "Import as " + ident_text(i.alias) + at);
        expr(depth + 1, i.path);
        return;
      }
      case StmtKind::Export: {
        const ExportNode& x = s.as<ExportNode>();
        line(depth, "Export " + ident_text(x.name) + " as " + ident_text(x.alias) + at);
        return;
      }
      case StmtKind::Share: {
        // Share has no position on its head line; each shared name carries its own instead.
        std::string head = "Share";
        for (const ShareEntry& e : s.as<ShareNode>().entries) {
          head += " " + internal::quoted(e.name.view()) + " @ " + e.pos.debug();
          if (e.index != 0) head += " #" + std::to_string(e.index);
        }
        line(depth, head);
        return;
      }
    }
  }

  // Moves the text out, so it belongs at the end of a dump, after the last node.
  std::string take() { return std::move(out_); }

 private:
  DumpOptions opt_;
  std::string out_;
};

}  // namespace

std::string dump_expr(const Expr& e, DumpOptions opt) {
  Dumper d(opt);
  d.expr(0, e);
  return d.take();
}

std::string dump_stmt(const Stmt& s, DumpOptions opt) {
  Dumper d(opt);
  d.stmt(0, s);
  return d.take();
}

// Script functions come first, in the order script_functions() gives them, and the top-level
// statements follow, both at depth 0.
std::string dump_ast(const Ast& ast, DumpOptions opt) {
  Dumper d(opt);
  // A tree may have no lib, and then an empty list stands in so that the loop below needs no test.
  const auto functions = ast.lib ? ast.lib->script_functions() : std::vector<std::shared_ptr<const ScriptFnDef>>{};
  for (const auto& fn : functions) {
    // Builds heads such as "private fn T.name(a, b)", where the type part appears only if
    // this_type is set. Doc comments and the body follow one level deeper.
    std::string head = "fn ";
    if (fn->access == FnVisibility::Private) head = "private fn ";
    if (fn->this_type) head += fn->this_type->str() + ".";
    head += fn->name.str() + "(";
    for (std::size_t i = 0; i < fn->params.size(); ++i) {
      if (i > 0) head += ", ";
      head += fn->params[i].view();
    }
    d.line(0, head + ")");
    for (const std::string& c : fn->comments) d.line(1, "doc " + internal::quoted(c));
    d.block(1, "Block", fn->body);
  }
  for (const Stmt& s : ast.body) d.stmt(0, s);
  return d.take();
}

}  // namespace knotwarden::engine
