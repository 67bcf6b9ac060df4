// Chains of fixed links stepped by reference from a placed local
// (PathAssign, PathRead): `g[i][j] += v`, `m.rows[k].v = v`, `x = a.b[i].c`.
// The scripts are built from their dimensions (the links, the statement,
// the element's type, the receiver, where the statement sits, and which
// link's guard fails and how) and held to the general road at every
// operation limit; where a guard fails, the chain's walk must give what it
// would have given from the start.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

// (A namespace of its own: the unity batches join test files' anonymous
// namespaces.)
namespace knotwarden::engine::internal::chain_path_cases {
namespace {

using testing::expect_same_as_general;
using testing::use_general_path;

Engine path_engine(OptLevel level, bool data_limits) {
  Engine engine = data_limits ? Engine::for_scripts(4096, 64, 64) : Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// A link: a property, an array's element by an integer, a map's entry by a
// string index.
enum class Link { Property, Element, Entry };
enum class Statement { Assign, OpAssign, Read };
// The element the chain ends at.
enum class Leaf { Int, Float, Text, IntAtMost };
// What the chain starts from.
enum class Receiver { Local, Captured, Constant, This };
enum class Place { TopLevel, Loop, Function };
// Where a guard fails: the container at a link is something else (a blob,
// a string, an integer, unit, a function pointer), the link's key is
// absent (past either end, a missing entry), or its index is of the other
// kind (a string for an array, an integer for a map).
// (A text at the last link is read by character on the path itself.)
enum class Fault { None, Blob, Text, WideText, Integer, Unit, Pointer, PastEnd, BeforeStart, Missing, OtherIndex };

struct Shape {
  std::vector<Link> links;
  Statement statement = Statement::OpAssign;
  Leaf leaf = Leaf::Int;
  Receiver receiver = Receiver::Local;
  Place place = Place::Loop;
  Fault fault = Fault::None;
  std::size_t fault_at = 0;
  bool index_by_local = false;
};

std::string leaf_text(Leaf l) {
  switch (l) {
    case Leaf::Int: return "10";
    case Leaf::Float: return "1.5";
    case Leaf::Text: return "\"s\"";
    case Leaf::IntAtMost: return "9223372036854775806";
  }
  return "";
}

std::string stand_in(Fault f) {
  switch (f) {
    case Fault::Blob: return "blob(3, 7)";
    case Fault::Text: return "\"abc\"";
    case Fault::WideText: return "\"a\u00e9\u20ac\"";
    case Fault::Integer: return "7";
    case Fault::Unit: return "()";
    case Fault::Pointer: return "Fn(\"f0\")";
    default: return "";
  }
}

// The target's text after its root, and the value it walks.
void build(const Shape& s, std::string& target, std::string& value) {
  value = leaf_text(s.leaf);
  for (std::size_t k = s.links.size(); k-- > 0;) {
    const bool here = s.fault != Fault::None && k == s.fault_at;
    if (here && !stand_in(s.fault).empty()) {
      value = stand_in(s.fault);
      continue;
    }
    if (s.links[k] == Link::Element) {
      value = here && s.fault == Fault::PastEnd ? "[0]" : "[0, " + value + "]";
    } else {
      value = here && s.fault == Fault::Missing ? "#{q: " + value + "}" : "#{p: " + value + ", q: 0}";
    }
  }
  target.clear();
  for (std::size_t k = 0; k < s.links.size(); ++k) {
    const bool here = s.fault != Fault::None && k == s.fault_at;
    switch (s.links[k]) {
      case Link::Property: target += here && s.fault == Fault::OtherIndex ? "[1]" : ".p"; break;
      case Link::Element:
        if (here && s.fault == Fault::OtherIndex) {
          target += "[\"p\"]";
        } else if (here && s.fault == Fault::BeforeStart) {
          target += "[-3]";
        } else {
          target += s.index_by_local ? (k % 2 == 0 ? "[one]" : "[-one]") : (k % 2 == 0 ? "[1]" : "[-1]");
        }
        break;
      case Link::Entry:
        target += here && s.fault == Fault::OtherIndex ? "[1]" : s.index_by_local ? "[key]" : "[\"p\"]";
        break;
    }
  }
}

std::string script_of(const Shape& s) {
  std::string target;
  std::string value;
  build(s, target, value);
  const std::string root = s.receiver == Receiver::This ? "this" : "r";
  const std::string chain = root + target;
  std::string statement;
  switch (s.statement) {
    case Statement::Assign: statement = chain + " = n + 2;"; break;
    case Statement::OpAssign: statement = chain + " += n + 2;"; break;
    case Statement::Read: statement = "x = " + chain + ";"; break;
  }
  const std::string head = "fn f0() { 0 } let one = 1; let key = \"p\"; let x = 0; ";
  const std::string decl = std::string(s.receiver == Receiver::Constant ? "const" : "let") + " r = " + value + "; ";
  const std::string keep = s.receiver == Receiver::Captured ? "let keep = || r; " : "";
  switch (s.place) {
    case Place::TopLevel:
      if (s.receiver == Receiver::This) {
        return "fn put(n, one, key) { let x = 0; " + statement + " x } " + head + decl +
               "x = r.put(1, one, key); [r, x]";
      }
      return head + decl + keep + "let n = 1; " + statement + " [r, x]";
    case Place::Loop:
      if (s.receiver == Receiver::This) {
        return "fn put(one, key) { let x = 0; for n in 0..3 { " + statement + " } x } " + head + decl +
               "x = r.put(one, key); [r, x]";
      }
      return head + decl + keep + "for n in 0..3 { " + statement + " } [r, x]";
    case Place::Function:
      if (s.receiver == Receiver::This) {
        return "fn put(n, one, key) { let x = 0; " + statement + " x } " + head + decl +
               "x = r.put(1, one, key); [r, x]";
      }
      return "fn g(r, n, one, key) { let x = 0; " + keep + statement + " [r, x] } " + head + decl +
             "g(r, 1, one, key)";
  }
  return "";
}

std::vector<std::vector<Link>> paths_up_to(std::size_t depth) {
  std::vector<std::vector<Link>> out{{}};
  std::vector<std::vector<Link>> all;
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<std::vector<Link>> next;
    for (const auto& p : out) {
      for (const Link l : {Link::Property, Link::Element, Link::Entry}) {
        next.push_back(p);
        next.back().push_back(l);
      }
    }
    all.insert(all.end(), next.begin(), next.end());
    out = std::move(next);
  }
  return all;
}

// Every path of one to four links. Those of up to two are crossed with
// every statement, leaf and receiver, turning through the places; every
// path meets every fault at each link it can fall on, the other
// dimensions turning with it.
std::vector<Shape> shapes() {
  const Statement statements[] = {Statement::Assign, Statement::OpAssign, Statement::Read};
  const Leaf leaves[] = {Leaf::Int, Leaf::Float, Leaf::Text, Leaf::IntAtMost};
  const Receiver receivers[] = {Receiver::Local, Receiver::Captured, Receiver::Constant, Receiver::This};
  const Place places[] = {Place::TopLevel, Place::Loop, Place::Function};
  const Fault faults[] = {Fault::Blob,    Fault::Text,        Fault::WideText, Fault::Integer,   Fault::Unit,
                          Fault::Pointer, Fault::PastEnd,     Fault::BeforeStart, Fault::Missing, Fault::OtherIndex};
  std::vector<Shape> out;
  std::size_t turn = 0;
  for (const std::vector<Link>& path : paths_up_to(4)) {
    if (path.size() <= 2) {
      for (const Statement st : statements) {
        for (const Leaf leaf : leaves) {
          for (const Receiver r : receivers) {
            out.push_back({path, st, leaf, r, places[turn % 3], Fault::None, 0, turn % 2 == 0});
            ++turn;
          }
        }
      }
    } else {
      out.push_back({path, statements[turn % 3], leaves[turn % 4], receivers[turn % 4], places[turn % 3], Fault::None,
                     0, turn % 2 == 0});
      ++turn;
    }
    for (const Fault f : faults) {
      for (std::size_t at = 0; at < path.size(); ++at) {
        // (Past either end is an array's; a missing entry a map's.)
        const bool element = path[at] == Link::Element;
        const bool ends = f == Fault::PastEnd || f == Fault::BeforeStart;
        if ((ends && !element) || (f == Fault::Missing && element)) continue;
        // Deep paths meet each fault at one link, turning.
        if (path.size() > 2 && at != turn % path.size()) continue;
        out.push_back({path, statements[turn % 3], leaves[turn % 2], receivers[(turn / 3) % 4], places[turn % 3], f,
                       at, turn % 2 == 0});
        ++turn;
      }
    }
  }
  return out;
}

TEST(ChainPathsTest, GeneratedPathsMatchTheGeneralRoadAtEveryLimit) {
  std::size_t k = 0;
  for (const Shape& shape : shapes()) {
    const std::string script = script_of(shape);
    // (Both levels, and data limits in one of four, turning with the
    // scripts: under a limit the chain's walk keeps the sizes.)
    const OptLevel level = k % 2 == 0 ? OptLevel::Basic : OptLevel::Off;
    const bool limits = k % 4 == 1;
    ++k;
    Engine fast = path_engine(level, limits);
    Engine general = path_engine(level, limits);
    use_general_path(general);
    ASSERT_TRUE(compile(fast, script).has_value()) << script;
    expect_same_as_general(fast, general, script.c_str());
    if (::testing::Test::HasFailure()) return;
  }
}

// Chains longer than a path takes, of properties (which make no values
// and nest no deeper as they grow), and of indexes as long as the parser
// takes them: the same outcome as the walk's at every length around the
// bound, read and changed.
TEST(ChainPathsTest, LongChainsAroundThePathsBoundMatchTheGeneralRoad) {
  for (const int links : {254, 255, 256, 300}) {
    std::string props;
    std::string indexes;
    for (int k = 0; k < links; ++k) props += ".p";
    for (int k = 0; k < links / 4; ++k) indexes += "[0]";
    const std::string by_props = "let m = 1; for i in 0.." + std::to_string(links) +
                                 " { m = #{p: m}; } for i in 0..2 { m" + props + " += 1; } let x = m" + props + "; x";
    const std::string by_indexes = "let a = 1; for i in 0.." + std::to_string(links / 4) +
                                   " { a = [a]; } for i in 0..2 { a" + indexes + " *= 3; } let x = a" + indexes + "; x";
    for (const std::string& script : {by_props, by_indexes}) {
      Engine fast = path_engine(OptLevel::Basic, false);
      Engine general = path_engine(OptLevel::Basic, false);
      use_general_path(general);
      EXPECT_EQ(testing::run_text(fast, script.c_str()), testing::run_text(general, script.c_str())) << links;
      EXPECT_EQ(testing::run_text(fast, script.c_str()), script == by_props ? "value: 3" : "value: 9") << links;
    }
  }
}

// The instructions the compile makes for a script's programs.
std::string ops_of(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr || programs->top_level() == nullptr) return "no programs";
  std::string out;
  for (const Insn& in : programs->top_level()->code) out += std::string(" ") + reg_op_name(in.op);
  return out;
}

// Which chains step by reference: those of properties and indexes from a
// placed local; a method, a `?.`, `this` or a made root keeps the walk.
TEST(ChainPathsTest, OnlyChainsOfFixedLinksFromAPlacedLocalAreStepped) {
  Engine engine = path_engine(OptLevel::Basic, false);
  const struct {
    const char* script;
    const char* op;
    bool stepped;
  } cases[] = {
      {"let g = [[1]]; let i = 0; g[i][0] += 2; g", "PathAssign", true},
      {"let m = #{a: [#{v: 1}]}; m.a[0].v = 2; m", "PathAssign", true},
      {"let m = #{a: [#{v: 1}]}; let k = \"a\"; m[k][0][\"v\"] *= 3; m", "PathAssign", true},
      {"let m = #{a: [#{v: 1}]}; let x = m.a[0].v; x", "PathRead", true},
      {"let m = #{a: [#{v: 1}]}; let x = m?.a[0].v; x", "PathRead", false},
      {"let m = #{a: [#{v: 1}]}; let x = m.a.get(0).v; x", "PathRead", false},
      {"let m = #{a: [#{v: 1}]}; m.a.get(0).v = 2; m", "PathAssign", false},
      {"fn f() { this.a[0].v = 2; } let m = #{a: [#{v: 1}]}; m.f(); m", "PathAssign", false},
      {"let x = [[1, 2]][0][1]; x", "PathRead", false},
  };
  for (const auto& c : cases) {
    const std::string ops = ops_of(engine, c.script);
    EXPECT_EQ(ops.find(c.op) != std::string::npos, c.stepped) << c.script << "\n" << ops;
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal::chain_path_cases
