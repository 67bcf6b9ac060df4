/*
 * Builds two fixed sample graphs, each inside a begin_bulk_load and finish_bulk_load pair. The
 * modern graph is written out call by call, with vertex references kept in locals for the edges.
 * The file tree comes from the kTree table in two passes: the first adds vertices and notes their
 * references by path, the second derives each parent from the path and links it. Ids are given
 * explicitly in both, so they do not depend on auto-id counters.
 */
#include "knotwarden/graph/sample_graphs.hpp"

#include <array>
#include <map>
#include <string>

#include "knotwarden/graph/internal/diag.hpp"

namespace knotwarden::graph {

namespace {

// Elements of an initializer_list are const and cannot be moved out, so each value is cloned into
// the map.
PropertyMap props(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  PropertyMap m(entries.size());
  for (const auto& [k, v] : entries) m.insert(ShortString(k), value::clone_value(v));
  return m;
}

// The writes below cannot fail on a new graph; should one ever do so, the
// sample is incomplete rather than the process stopped.
ElementRef must(Result<ElementRef> r) { return r ? *r : ElementRef{}; }

}  // namespace

TraversalGraph build_modern_graph() {
  TraversalGraph g;
  // The numbers are the six vertices and six edges added below; change them along with the calls.
  g.begin_bulk_load(6, 6);
  const auto person = [&g](const char* id, const char* name, std::int64_t age) {
    return must(g.add_vertex(ShortString(id), {ShortString("person")},
                             props({{"name", value::string_value_from_text(name)},
                                    {"age", Value::integer(age)}})));
  };
  const auto software = [&g](const char* id, const char* name) {
    return must(g.add_vertex(ShortString(id), {ShortString("software")},
                             props({{"name", value::string_value_from_text(name)},
                                    {"lang", value::string_value_from_text("java")}})));
  };
  const ElementRef marko = person("1", "marko", 29);
  const ElementRef vadas = person("2", "vadas", 27);
  const ElementRef lop = software("3", "lop");
  const ElementRef josh = person("4", "josh", 32);
  const ElementRef ripple = software("5", "ripple");
  const ElementRef peter = person("6", "peter", 35);
  const auto edge = [&g](const char* id, const char* label, ElementRef from, ElementRef to,
                         double weight) {
    // Edges need the references returned by the vertex calls, so the vertices have to be added
    // first.
    must(g.add_edge(ShortString(id), ShortString(label), from, to,
                    props({{"weight", Value::float64(weight)}})));
  };
  edge("0", "knows", marko, vadas, 0.5);
  edge("1", "created", marko, lop, 0.4);
  edge("2", "knows", marko, josh, 1.0);
  edge("3", "created", josh, lop, 0.4);
  edge("4", "created", josh, ripple, 1.0);
  edge("5", "created", peter, lop, 0.2);
  g.finish_bulk_load();
  return g;
}

namespace {

// path serves as the vertex id, the lookup key and the source of the parent, while name only fills
// the name property. The two may differ: "root/#slash" is named "a/b". Had its path been
// "root/a/b", the parent would come out as "root/a", which is not in the table.
struct TreeEntry {
  std::string_view path;
  std::string_view kind;
  std::string_view name;  // empty: no name (see root/#42)
};

// The count must follow the rows: too many rows do not compile, but too few leave blank entries at
// the end, which both loops would read.
constexpr std::array<TreeEntry, 37> kTree = {{
    {"root", "directory", "root"},
    {"root/author", "directory", "author"},
    {"root/author/x", "directory", "x"},
    {"root/author/x/some", "directory", "some"},
    {"root/author/x/some/f.rs", "file", "f.rs"},
    {"root/author/x/some/readme.md", "file", "readme.md"},
    {"root/author/q", "directory", "q"},
    {"root/author/q/author", "directory", "author"},
    {"root/author/q/author/w", "directory", "w"},
    {"root/author/q/author/w/some", "directory", "some"},
    {"root/author/q/author/w/some/h.rs", "file", "h.rs"},
    {"root/y", "directory", "y"},
    {"root/y/author", "directory", "author"},
    {"root/y/author/z", "directory", "z"},
    {"root/y/author/z/some", "directory", "some"},
    {"root/y/author/z/some/g.rs", "file", "g.rs"},
    {"root/y/loop", "symlink", "loop"},
    {"root/src", "directory", "src"},
    {"root/src/main.rs", "file", "main.rs"},
    {"root/src/lib.rs", "file", "lib.rs"},
    {"root/src/test_a.rs", "file", "test_a.rs"},
    {"root/src/test_b.rs", "file", "test_b.rs"},
    {"root/src/util", "directory", "util"},
    {"root/src/util/mod.rs", "file", "mod.rs"},
    {"root/src/util/io.rs", "file", "io.rs"},
    {"root/docs", "directory", "docs"},
    {"root/docs/guide.md", "file", "guide.md"},
    {"root/docs/notes.txt", "file", "notes.txt"},
    {"root/docs/data[1].csv", "file", "data[1].csv"},
    {"root/docs/r\xC3\xA9sum\xC3\xA9.md", "file", "r\xC3\xA9sum\xC3\xA9.md"},
    {"root/#unnamed", "directory", ""},
    {"root/#unnamed/orphan.rs", "file", "orphan.rs"},
    {"root/#42", "directory", ""},
    {"root/#42/answer.rs", "file", "answer.rs"},
    {"root/#slash", "directory", "a/b"},
    {"root/#slash/c.rs", "file", "c.rs"},
    {"root/latest", "symlink", "latest"},
}};

void tree_event(std::string_view message, std::string_view /*id*/, const Error* /*e*/) {
  internal::graph_error_event("knotwarden::graph::sample", message);
}

}  // namespace

TraversalGraph build_file_tree_graph() {
  TraversalGraph g;
  // 36 entries have a parent and so get a "contains" edge, and two "points_to" edges follow: 38
  // edges, one more than the 37 entries.
  g.begin_bulk_load(kTree.size(), kTree.size() + 1);
  // The keys are views into kTree's string literals, which outlive the map.
  std::map<std::string_view, ElementRef> refs;
  for (const TreeEntry& t : kTree) {
    PropertyMap p;
    // This entry's name is the integer 42, which the string field of TreeEntry cannot hold, so it
    // is set here. "root/#unnamed" has an empty name as well and gets no name property.
    if (t.path == "root/#42") {
      p.insert(ShortString("name"), Value::integer(42));
    } else if (!t.name.empty()) {
      p.insert(ShortString("name"), value::string_value_from_text(t.name));
    }
    auto r = g.add_vertex(ShortString(t.path), {ShortString(t.kind)}, std::move(p));
    if (!r) {
      tree_event("file_tree: failed to add vertex", t.path, &r.error());
      // Without a reference, edges touching this entry are skipped too. If "root/docs" failed, its
      // own edge and those of its four children would each report a missing endpoint.
      continue;
    }
    refs.emplace(t.path, *r);
  }
  const auto add = [&](std::string id, std::string_view label, std::string_view from,
                       std::string_view to) {
    const auto a = refs.find(from);
    const auto b = refs.find(to);
    if (a == refs.end() || b == refs.end()) {
      tree_event("file_tree: missing edge endpoint", id, nullptr);
      return;
    }
    auto r = g.add_edge(ShortString(id), ShortString(label), a->second, b->second, PropertyMap());
    if (!r) tree_event("file_tree: failed to add edge", id, &r.error());
  };
  for (const TreeEntry& t : kTree) {
    // "root/src/main.rs" is cut at index 8, giving the parent "root/src". "root" has no slash and
    // so no parent edge.
    const auto cut = t.path.rfind('/');
    if (cut == std::string_view::npos) continue;
    add("contains:" + std::string(t.path), "contains", t.path.substr(0, cut), t.path);
  }
  // Closes a cycle: root contains root/y, which contains root/y/loop, which points back to root. A
  // walk that follows both edge labels needs a limit or a visited set.
  add("points_to:root/y/loop", "points_to", "root/y/loop", "root");
  add("points_to:root/latest", "points_to", "root/latest", "root/author");
  g.finish_bulk_load();
  return g;
}

}  // namespace knotwarden::graph
