#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error {
namespace {

struct Case {
  const char* step;
  const char* modulator;
  const char* reason;
  std::string expected;
};

TEST(ModulatorHelp, ChosenByModulatorReasonAndStep) {
  const std::vector<Case> cases = {
      {"value_map", "with()", "with() configures the step before it, and there is none",
       "with(WithOptions..) configures the step right before it, so it cannot start "
       "a traversal. Two steps take a WithOptions option: value_map() takes WithOptions.tokens "
       "(with no value, or ids, labels, all, none), for example "
       "g.v().value_map(\"name\").with(WithOptions.tokens, "
       "WithOptions.labels); index() takes WithOptions.indexer with WithOptions.list "
       "or WithOptions.map, for example g.v().values(\"name\").fold().index().with(WithOptions.indexer, "
       "WithOptions.map). To set an execution option of the whole traversal use g.with(\"key\", "
       "value) with a string key instead, for example g.with(\"random.seed\", 7)."},
      {"order", "with()", "anything",
       "order() cannot take this with() option. Two steps take a WithOptions option: "
       "value_map() takes WithOptions.tokens (with no value, or ids, labels, all, "
       "none), for example g.v().value_map(\"name\").with(WithOptions.tokens, WithOptions.labels); "
       "index() takes WithOptions.indexer with WithOptions.list or WithOptions.map, "
       "for example g.v().values(\"name\").fold().index().with(WithOptions.indexer, "
       "WithOptions.map). To set an execution option of the whole traversal use g.with(\"key\", "
       "value) with a string key instead, for example g.with(\"random.seed\", 7)."},
      {"add_e", "from()", "from()/to() modulates the step before it, and there is none",
       "from()/to() modulates the step right before it, so it cannot start a traversal. "
       "Write the step first and from()/to() after it, for example g.v(\"1\").add_e(\"knows\").to(\"2\"). "
       "The steps that take from()/to() are add_e(), path(), simple_path() and cyclic_path()."},
      {"path", "to()", "from()/to() of a path step takes exactly one step label",
       "from()/to() of path() takes exactly one step label, a window between two labelled "
       "positions of the path, not a list: write "
       "g.v().as(\"a\").out().as(\"b\").path().from(\"a\").to(\"b\"). "
       "The label is set with as() before the step. The steps that take from()/to() "
       "are add_e(), path(), simple_path() and cyclic_path()."},
      {"order", "by()", "by() modulates the step before it, and there is none",
       "by() modulates the step right before it, so it cannot start a traversal. Write "
       "the step first and the by() after it, for example g.v().order().by(\"name\"). "
       "The steps that take by() are order(), dedup(), group(), group_count(), select() "
       "with step labels, project(), path(), simple_path(), cyclic_path(), where(), "
       "tree(), math(), value_map(), aggregate(), store(), sample() (the weight) and "
       "glob_path()."},
      {"count", "from()", "count() does not take from()/to() modulators",
       "from()/to() modulates the step right before it, and count() does not take "
       "one. add_e() accepts from()/to(), to point a new edge at existing elements "
       "or labelled positions, for example g.v(\"1\").add_e(\"knows\").to(\"2\") or "
       "g.v(\"1\").as(\"a\").out(\"knows\").add_e(\"co-developer\").from(\"a\"). "
       "An endpoint can also be a traversal, g.v(\"1\").add_e(\"knows\").to(__.v(\"2\")), "
       "or a side-effect key, g.with_side_effect(\"b\", \"2\").v(\"1\").add_e(\"knows\").to(\"b\"). "
       "path(), simple_path() and cyclic_path() take them as a window onto the path "
       "between two labelled positions, for example "
       "g.v().as(\"a\").out().as(\"b\").path().from(\"a\").to(\"b\"). "
       "The steps that take from()/to() are add_e(), path(), simple_path() and cyclic_path()."},
      {"sum", "by()", "sum() does not take by() modulators",
       "by() modulates the step right before it, and sum() does not take one. To aggregate "
       "a property, read it with values() first, for example g.v().values(\"age\").sum() "
       "rather than g.v().sum().by(\"age\"). The steps that take by() are order(), dedup(), "
       "group(), group_count(), select() with step labels, project(), path(), simple_path(), "
       "cyclic_path(), where(), tree(), math(), value_map(), aggregate(), store(), "
       "sample() (the weight) and glob_path()."},
      {"count", "by()", "count() does not take by() modulators",
       "by() modulates the step right before it, and count() does not take one. To "
       "count per value, use group_count() with the by() instead, for example "
       "g.v().group_count().by(\"name\") "
       "rather than g.v().count().by(\"name\"). The steps that take by() are order(), "
       "dedup(), group(), group_count(), select() with step labels, project(), path(), "
       "simple_path(), cyclic_path(), where(), tree(), math(), value_map(), aggregate(), "
       "store(), sample() (the weight) and glob_path()."},
      {"select", "by()", "select() does not take by() modulators",
       "by() modulates the step right before it, and select(Column.keys) / select(Column.values) "
       "does not take one. They read a map as it is; put the by() on the step that "
       "builds the map, for example g.v().group().by(\"name\").select(Column.keys). "
       "The steps that take by() are order(), dedup(), group(), group_count(), select() "
       "with step labels, project(), path(), simple_path(), cyclic_path(), where(), "
       "tree(), math(), value_map(), aggregate(), store(), sample() (the weight) and "
       "glob_path()."},
      {"out", "by()", "out() does not take by() modulators",
       "by() modulates the step right before it, and out() does not take one. Move "
       "the by() to the step it was meant for, for example g.v().out().order().by(\"name\") "
       "sorts the neighbours by name; to read a property of each element, use values(), "
       "for example g.v().out().values(\"name\") rather than g.v().out().by(\"name\"). "
       "The steps that take by() are order(), dedup(), group(), group_count(), select() "
       "with step labels, project(), path(), simple_path(), cyclic_path(), where(), "
       "tree(), math(), value_map(), aggregate(), store(), sample() (the weight) and "
       "glob_path()."},
      {"group", "by()", "a Column (keys/values) is a sort key only order() takes",
       "by(Column.keys) / by(Column.values) reads the key or value of a map entry "
       "(or the keys or values of a whole map), and only order() takes it, as a sort "
       "key, not group(). Sort map entries with it, for example "
       "g.v().has_label(\"person\").group().by(\"name\").by(__.out_e().values(\"weight\").sum()).unfold()."
       "order().by(Column.values, "
       "Order.desc), or sort the entries inside each map with order(Scope.local).by(Column.values). "
       "To read a map's keys or values as data, use select(Column.keys) / select(Column.values) "
       "after the step instead, for example g.v().group().by(\"name\").select(Column.keys). "
       "The steps that take by() are order(), dedup(), group(), group_count(), select() "
       "with step labels, project(), path(), simple_path(), cyclic_path(), where(), "
       "tree(), math(), value_map(), aggregate(), store(), sample() (the weight) and "
       "glob_path()."},
      {"sack", "by()", "whatever",
       "sack(Operator) updates the sack with one operand per traverser, so it takes "
       "a single by(), for example g.with_sack(0).v().out_e().sack(Operator.sum).by(\"weight\"). "
       "To combine several values into one operand, compute it in one traversal, for "
       "example g.with_sack(0).v().sack(Operator.sum).by(__.values(\"age\").sum())."},
      {"sample", "by()", "whatever",
       "sample(n) takes at most one by(), the weight each traverser is drawn with, "
       "and it must project a number: a numeric property or a traversal ending in "
       "a number, for example g.e().sample(2).by(\"weight\") or g.v().sample(1).by(__.out_e().count()). "
       "An order or Count is not a weight; to sort and then sample, order first: "
       "g.v().order().by(\"age\").sample(2). "
       "Drop by() for a uniform sample."},
      {"aggregate", "by()", "whatever",
       "aggregate() collects one projection of each traverser, so it takes a single "
       "by(), for example g.v().aggregate(\"x\").by(\"name\").cap(\"x\"). To collect several "
       "values per traverser, project them in one traversal, for example "
       "g.v().aggregate(\"x\").by(__.values(\"name\", "
       "\"age\").fold()).cap(\"x\")."},
      {"dedup", "by()", "dedup() takes a single by()",
       "dedup() takes one by(): the projection each traverser is deduplicated by, "
       "a property key such as by(\"name\"), T.id / T.label, or a traversal such as "
       "__.out().count() whose first result is the key. There is no second by(): to "
       "deduplicate by several values at once, combine them in one traversal, for "
       "example g.v().dedup().by(__.values(\"name\", \"age\").fold()). For example g.v().dedup().by(T.label) "
       "keeps the first vertex of each label."},
      {"dedup", "by()", "an order or Count is not a projection dedup() can key by",
       "dedup() takes one by(): the projection each traverser is deduplicated by, "
       "a property key such as by(\"name\"), T.id / T.label, or a traversal such as "
       "__.out().count() whose first result is the key. An order or Count is not a "
       "projection: drop it, and sort after dedup() with order().by(...) if an order "
       "was meant, for example g.v().dedup().by(T.label).order().by(\"name\"). For example "
       "g.v().dedup().by(T.label) keeps the first vertex of each label."},
      {"group_count", "by()", "group_count() takes a single by()",
       "group()'s by() modulators are positional: the first by() reads the grouping "
       "key from each element, and the second reads the value kept under that key "
       "(group_count() and by(Count) ask for a count there instead). group_count() "
       "counts the elements per key, so it takes a single by(), the key; there is "
       "no value projection to give. To group and keep a projection per key, use group() "
       "with a second by(), for example g.v().group().by(\"name\").by(\"age\") instead "
       "of g.v().group_count().by(\"name\").by(\"age\"). For example g.v().group_count().by(\"name\")."},
      {"group", "by()", "something else",
       "group()'s by() modulators are positional: the first by() reads the grouping "
       "key from each element, and the second reads the value kept under that key "
       "(group_count() and by(Count) ask for a count there instead). A list of vertex "
       "labels, such as by([\"person\", \"software\"]), is not a projection: to keep only "
       "elements with certain labels, filter them with has_label(...) before the step "
       "instead, for example g.v().has_label(\"person\", \"software\").group().by(\"name\"). "
       "For example g.v().group().by(\"name\")."},
      {"value_map", "by()",
       "value_map() applies by() to each property's value list; only a traversal can take it",
       "value_map() wraps each property value in a list, such as {name: [orvik], age: "
       "[29]}, and its by() is a traversal applied to each of those lists; the first "
       "result replaces the list. A property key, T.id / T.label, an order, a JSON "
       "path, Value or Count cannot take a list: pass a traversal instead, or select "
       "the keys as arguments, for example g.v().value_map(\"name\").by(__.unfold()). "
       "For example g.v().value_map().by(__.unfold()) returns the plain values, {name: "
       "orvik, age: 29}; element_map() returns them too, together with id and label."},
      {"glob_path", "by()", "glob_path() takes at most two by() modulators",
       "There is no third by(): drop it. glob_path()'s by() modulators are positional: "
       "the first by() is the required match key a named pattern segment is compared "
       "with, a property key such as by(\"name\") or T.id / T.label; the optional second "
       "by() is a non-empty list of vertex labels that every visited vertex below "
       "the start must carry. For example "
       "g.v(\"root\").glob_path(\"**/*.rs\").by(\"name\").by([\"directory\",\"file\"])."},
      {"glob_path", "by()", "some other refusal",
       "glob_path()'s by() modulators are positional: the first by() is the required "
       "match key a named pattern segment is compared with, a property key such as "
       "by(\"name\") or T.id / T.label; the optional second by() is a non-empty list "
       "of vertex labels that every visited vertex below the start must carry. For "
       "example g.v(\"root\").glob_path(\"**/*.rs\").by(\"name\").by([\"directory\",\"file\"])."},
      {"where", "by()", "an order or Count is not a projection; this step applies each by() to a value",
       "where() applies its by() modulators round-robin, like TinkerPop's traversal "
       "ring: the first by() projects the current object, each following one a step-label "
       "operand of the predicate in textual order, cycling when there are fewer by() "
       "than operands. Each by() is a projection: a property key such as by(\"name\"), "
       "T.id / T.label, or a traversal such as __.out().count(). An order or Count "
       "projects nothing: drop it, and sort afterwards with order().by(...) if an "
       "order was meant. For example g.v(\"1\").as(\"a\").out().where(P.gt(\"a\")).by(\"age\") "
       "compares the age of each vertex with the age of a."},
      {"cyclic_path", "by()", "an order or Count is not a projection; this step applies each by() to a value",
       "cyclic_path() applies its by() modulators round-robin, like TinkerPop's traversal "
       "ring: one by() per object of the path (or of its from()/to() window), cycling "
       "along it, before the simple/cyclic test. Each by() is a projection: a property "
       "key such as by(\"name\"), T.id / T.label, or a traversal such as __.out().count(). "
       "An order or Count projects nothing: drop it, and sort afterwards with order().by(...) "
       "if an order was meant. For example g.v(\"1\").both().both().simple_path().by(\"name\")."},
      {"local", "by()", "an order or Count is not a projection; this step applies each by() to a value",
       "local() applies its by() modulators round-robin, like TinkerPop's traversal "
       "ring: one by() per value, cycling. Each by() is a projection: a property key "
       "such as by(\"name\"), T.id / T.label, or a traversal such as __.out().count(). "
       "An order or Count projects nothing: drop it, and sort afterwards with order().by(...) "
       "if an order was meant. For example g.v(\"1\").out().path().by(\"name\")."},
      {"order", "by()", "an unknown refusal",
       "A step's by() modulators are positional: the first by() of order() means one "
       "thing, the second another, and each position accepts only certain kinds of "
       "argument (a property key, T.id/T.label, a traversal such as __.values(\"name\"), "
       "...). A list of vertex labels, such as by([\"person\", \"software\"]), is not "
       "a projection order() can use. To keep only elements with certain labels, filter "
       "them with has_label(...) before the step instead, for example g.v().has_label(\"person\", "
       "\"software\").order().by(\"name\")."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " / " + c.reason);
    EXPECT_EQ(invalid_modulator_help(c.step, c.modulator, c.reason), c.expected);
  }
}

}  // namespace
}  // namespace knotwarden::error
