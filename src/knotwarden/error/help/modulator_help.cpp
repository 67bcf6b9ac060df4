// Help texts of misplaced or malformed modulators: by(), from()/to() and
// with() after a step that does not take them, at the start of a traversal,
// in a position where their kind of argument does not fit, or once too often.
#include <array>

#include "knotwarden/error/help/internal/help_util.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error {

using internal::fill;

namespace {

// Shared through the <by_steps> slot by the texts for a by() that starts a traversal, follows a
// step that takes none, or holds a Column, so the list is kept in one place.
constexpr std::string_view kBySteps =
    "The steps that take by() are order(), dedup(), group(), group_count(), select() "
    "with step labels, project(), path(), simple_path(), cyclic_path(), where(), "
    "tree(), math(), value_map(), aggregate(), store(), sample() (the weight) and "
    "glob_path().";
constexpr std::string_view kFromToSteps =
    "The steps that take from()/to() are add_e(), path(), simple_path() and cyclic_path().";

// The constants ending in Reason are keys: invalid_modulator_help() compares them with the reason
// it is given, character by character. If the wording differs on either side, the error falls
// through to a more general text.
constexpr std::string_view kFromToNoStepReason =
    "from()/to() modulates the step before it, and there is none";
constexpr std::string_view kFromToNoStepText =
    "from()/to() modulates the step right before it, so it cannot start a traversal. "
    "Write the step first and from()/to() after it, for example g.v(\"1\").add_e(\"knows\").to(\"2\"). "
    "<from_to_steps>";
// Unlike the missing-step reason, this one comes with a step, so its text can name the path step
// at fault.
constexpr std::string_view kFromToOneLabelReason = "from()/to() of a path step takes exactly one step label";
constexpr std::string_view kFromToOneLabelText =
    "from()/to() of <step>() takes exactly one step label, a window between two "
    "labelled positions of the path, not a list: write "
    "g.v().as(\"a\").out().as(\"b\").path().from(\"a\").to(\"b\"). "
    "The label is set with as() before the step. <from_to_steps>";
constexpr std::string_view kByNoStepReason = "by() modulates the step before it, and there is none";
constexpr std::string_view kByNoStepText =
    "by() modulates the step right before it, so it cannot start a traversal. Write "
    "the step first and the by() after it, for example g.v().order().by(\"name\"). "
    "<by_steps>";
// Only the end of the reason is compared, so whatever names the step may stand in front. The
// leading space is part of the match.
constexpr std::string_view kFromToNotTakenSuffix = " does not take from()/to() modulators";
// Shows add_e() first, with each form an endpoint can take, and then the path steps, where the
// same modulators mean a window instead of an endpoint.
constexpr std::string_view kFromToNotTakenText =
    "from()/to() modulates the step right before it, and <step>() does not take "
    "one. add_e() accepts from()/to(), to point a new edge at existing elements "
    "or labelled positions, for example g.v(\"1\").add_e(\"knows\").to(\"2\") or "
    "g.v(\"1\").as(\"a\").out(\"knows\").add_e(\"co-developer\").from(\"a\"). "
    "An endpoint can also be a traversal, g.v(\"1\").add_e(\"knows\").to(__.v(\"2\")), "
    "or a side-effect key, g.with_side_effect(\"b\", \"2\").v(\"1\").add_e(\"knows\").to(\"b\"). "
    "path(), simple_path() and cyclic_path() take them as a window onto the path "
    "between two labelled positions, for example "
    "g.v().as(\"a\").out().as(\"b\").path().from(\"a\").to(\"b\"). "
    "<from_to_steps>";
constexpr std::string_view kByNotTakenSuffix = " does not take by() modulators";
// Takes a <subject> and not the bare step name, because select() accepts by() in one form and
// refuses it in another, so the text has to say which form is meant.
constexpr std::string_view kByNotTakenText =
    "by() modulates the step right before it, and <subject> does not take one. "
    "<advice> <by_steps>";
constexpr std::string_view kAdviceAggregate =
    "To aggregate a property, read it with values() first, for example g.v().values(\"age\").sum() "
    "rather than g.v().sum().by(\"age\").";
// Names group_count() because a by() on count() usually asks for a count per value, which count()
// cannot give.
constexpr std::string_view kAdviceCount =
    "To count per value, use group_count() with the by() instead, for example "
    "g.v().group_count().by(\"name\") "
    "rather than g.v().count().by(\"name\").";
// Only the Column form is named: select() with step labels is itself in the list of steps that
// take by(), and a plain "select()" would contradict that list.
constexpr std::string_view kSubjectSelect = "select(Column.keys) / select(Column.values)";
constexpr std::string_view kAdviceSelect =
    "They read a map as it is; put the by() on the step that builds the map, for "
    "example g.v().group().by(\"name\").select(Column.keys).";
// Used for each refusing step without advice of its own, so it covers both likely intentions:
// sorting and reading a property.
constexpr std::string_view kAdviceOther =
    "Move the by() to the step it was meant for, for example g.v().out().order().by(\"name\") "
    "sorts the neighbours by name; to read a property of each element, use values(), "
    "for example g.v().out().values(\"name\") rather than g.v().out().by(\"name\").";
// Applies to any step but order(), which is why it is tested ahead of the texts for single steps.
constexpr std::string_view kColumnReason = "a Column (keys/values) is a sort key only order() takes";
constexpr std::string_view kColumnText =
    "by(Column.keys) / by(Column.values) reads the key or value of a map entry "
    "(or the keys or values of a whole map), and only order() takes it, as a sort "
    "key, not <step>(). Sort map entries with it, for example "
    "g.v().has_label(\"person\").group().by(\"name\").by(__.out_e().values(\"weight\").sum()).unfold().order("
    ").by(Column.values, "
    "Order.desc), or sort the entries inside each map with order(Scope.local).by(Column.values). "
    "To read a map's keys or values as data, use select(Column.keys) / select(Column.values) "
    "after the step instead, for example g.v().group().by(\"name\").select(Column.keys). "
    "<by_steps>";

// Returned as it is, without fill(), so a slot added here would reach the user unreplaced. The
// same holds for kSampleText.
constexpr std::string_view kSackText =
    "sack(Operator) updates the sack with one operand per traverser, so it takes "
    "a single by(), for example g.with_sack(0).v().out_e().sack(Operator.sum).by(\"weight\"). "
    "To combine several values into one operand, compute it in one traversal, for "
    "example g.with_sack(0).v().sack(Operator.sum).by(__.values(\"age\").sum()).";
constexpr std::string_view kSampleText =
    "sample(n) takes at most one by(), the weight each traverser is drawn with, "
    "and it must project a number: a numeric property or a traversal ending in "
    "a number, for example g.e().sample(2).by(\"weight\") or g.v().sample(1).by(__.out_e().count()). "
    "An order or Count is not a weight; to sort and then sample, order first: "
    "g.v().order().by(\"age\").sample(2). "
    "Drop by() for a uniform sample.";
// One text serves store() and aggregate(); the step name goes into both examples too, so each can
// be used as shown.
constexpr std::string_view kStoreText =
    "<step>() collects one projection of each traverser, so it takes a single by(), "
    "for example g.v().<step>(\"x\").by(\"name\").cap(\"x\"). To collect several values "
    "per traverser, project them in one traversal, for example g.v().<step>(\"x\").by(__.values(\"name\", "
    "\"age\").fold()).cap(\"x\").";
// Chooses the round-robin text only for steps that no earlier branch handles; dedup(), group() and
// value_map() explain the same mistake in their own words.
constexpr std::string_view kRoundRobinReason =
    "an order or Count is not a projection; this step applies each by() to a value";
// The last resort when neither the reason nor the step has a text of its own, hence the general
// wording and an example with order().
constexpr std::string_view kPositionalText =
    "A step's by() modulators are positional: the first by() of <step>() means "
    "one thing, the second another, and each position accepts only certain kinds "
    "of argument (a property key, T.id/T.label, a traversal such as __.values(\"name\"), "
    "...). A list of vertex labels, such as by([\"person\", \"software\"]), is not "
    "a projection <step>() can use. To keep only elements with certain labels, "
    "filter them with has_label(...) before the step instead, for example g.v().has_label(\"person\", "
    "\"software\").order().by(\"name\").";

// Follows the advice when the reason is known and opens the text when it is not, so it has to make
// sense on its own.
constexpr std::string_view kGlobPositional =
    "glob_path()'s by() modulators are positional: the first by() is the required "
    "match key a named pattern segment is compared with, a property key such as "
    "by(\"name\") or T.id / T.label; the optional second by() is a non-empty list "
    "of vertex labels that every visited vertex below the start must carry.";
constexpr std::string_view kGlobExample =
    "For example g.v(\"root\").glob_path(\"**/*.rs\").by(\"name\").by([\"directory\",\"file\"]).";
// Pairs one exact reason with the sentence that answers it; the shared explanation and example are
// added by glob_by_help().
struct GlobAdvice {
  std::string_view reason;
  std::string_view advice;
};
// The reasons all differ, so the order of the rows does not matter. A reason split over several
// literals is still one string when compared, and the spaces at the joints count.
constexpr std::array<GlobAdvice, 7> kGlobAdvice = {{
    {"the vertex-label list is empty",
     "An empty label list would admit no vertex: list at least one label, or drop "
     "the second by() to visit every vertex."},
    {"the second by() must be a list of vertex labels",
     "The second by() only filters by vertex label: pass a list such as by([\"directory\", "
     "\"file\"]), or drop it to visit every vertex."},
    {"the first by() is the match key; the vertex-label list goes into the second "
     "by()",
     "The first by() is the key and the label list goes second: put a key such as "
     "by(\"name\") before the label list."},
    {"glob_path() needs a first by() naming the match key", "Add the match key as the first by()."},
    {"glob_path() takes at most two by() modulators", "There is no third by(): drop it."},
    {"the match key must be a property key, T.id or T.label",
     "A traversal, an order, a JSON path, Value or Count cannot be the match key."},
    {"the match key must be a plain property name, not a jpath(..) path; glob_path() "
     "matches the stored value of one property, use by(\"name\") instead",
     "A jpath(..) path reaches into a nested value, but the match key is the stored "
     "value of one property: pass the plain property name, by(\"name\")."},
}};

// The only with() reason that is told apart. Any other one leads to the sentence that names the
// step.
constexpr std::string_view kWithNoStepReason = "with() configures the step before it, and there is none";
constexpr std::string_view kWithFirstNoStep =
    "with(WithOptions..) configures the step right before it, so it cannot start "
    "a traversal.";
constexpr std::string_view kWithFirstOther = "<step>() cannot take this with() option.";
// Only the first sentence varies; the rest lists both steps that take such an option, since either
// may have been meant.
constexpr std::string_view kWithText =
    "<first> Two steps take a WithOptions option: value_map() takes WithOptions.tokens "
    "(with no value, or ids, labels, all, none), for example "
    "g.v().value_map(\"name\").with(WithOptions.tokens, "
    "WithOptions.labels); index() takes WithOptions.indexer with WithOptions.list "
    "or WithOptions.map, for example g.v().values(\"name\").fold().index().with(WithOptions.indexer, "
    "WithOptions.map). To set an execution option of the whole traversal use g.with(\"key\", "
    "value) with a string key instead, for example g.with(\"random.seed\", 7).";

constexpr std::string_view kDedupIntro =
    "dedup() takes one by(): the projection each traverser is deduplicated by, "
    "a property key such as by(\"name\"), T.id / T.label, or a traversal such as "
    "__.out().count() whose first result is the key.";
constexpr std::string_view kDedupExample =
    "For example g.v().dedup().by(T.label) keeps the first vertex of each label.";
// Compared only once the step is known to be dedup(), so it may name the step while
// kRoundRobinReason speaks of "this step".
constexpr std::string_view kDedupOrderReason = "an order or Count is not a projection dedup() can key by";
constexpr std::string_view kDedupOrderAdvice =
    "An order or Count is not a projection: drop it, and sort after dedup() with "
    "order().by(...) if an order was meant, for example g.v().dedup().by(T.label).order().by(\"name\").";
constexpr std::string_view kDedupSingleReason = "dedup() takes a single by()";
constexpr std::string_view kDedupSingleAdvice =
    "There is no second by(): to deduplicate by several values at once, combine "
    "them in one traversal, for example g.v().dedup().by(__.values(\"name\", \"age\").fold()).";
// Answers every dedup() reason other than the two above, so it must not assume more than that the
// argument was no projection.
constexpr std::string_view kDedupOtherAdvice =
    "A list of vertex labels, such as by([\"person\", \"software\"]), is not a projection: "
    "to keep only elements with certain labels, filter them with has_label(...) "
    "before the step instead, for example g.v().has_label(\"person\", \"software\").dedup().by(\"name\").";

// Also opens the text for group_count(), which is why it says where a count takes the place of the
// second by().
constexpr std::string_view kGroupIntro =
    "group()'s by() modulators are positional: the first by() reads the grouping "
    "key from each element, and the second reads the value kept under that key "
    "(group_count() and by(Count) ask for a count there instead).";
// group_count() has no value position, so a second by() is answered with group(), which does.
constexpr std::string_view kGroupCountSingleReason = "group_count() takes a single by()";
constexpr std::string_view kGroupCountSingleAdvice =
    "group_count() counts the elements per key, so it takes a single by(), the "
    "key; there is no value projection to give. To group and keep a projection "
    "per key, use group() with a second by(), for example g.v().group().by(\"name\").by(\"age\") "
    "instead of g.v().group_count().by(\"name\").by(\"age\").";
// Kept apart from the general case because the remedy differs: an order belongs after the
// grouping, not in another by().
constexpr std::string_view kGroupOrderReason = "an order is not a projection this step can use";
constexpr std::string_view kGroupOrderAdvice =
    "An order, such as Order.desc, is not a projection: group() applies each by() "
    "to a key or a value, it does not sort the result. Drop it, and sort afterward "
    "instead, for example g.v().group().by(\"name\").unfold().order().by(Order.desc).";
constexpr std::string_view kGroupOtherAdvice =
    "A list of vertex labels, such as by([\"person\", \"software\"]), is not a projection: "
    "to keep only elements with certain labels, filter them with has_label(...) "
    "before the step instead, for example g.v().has_label(\"person\", \"software\").group().by(\"name\").";

// Explains the list around each value first, because the advice that follows makes sense only if
// by() is known to receive a list and not a plain value.
constexpr std::string_view kValueMapIntro =
    "value_map() wraps each property value in a list, such as {name: [orvik], age: "
    "[29]}, and its by() is a traversal applied to each of those lists; the first "
    "result replaces the list.";
constexpr std::string_view kValueMapExample =
    "For example g.v().value_map().by(__.unfold()) returns the plain values, {name: "
    "orvik, age: 29}; element_map() returns them too, together with id and label.";
constexpr std::string_view kValueMapSingleReason = "value_map() takes a single by()";
constexpr std::string_view kValueMapSingleAdvice =
    "value_map() takes a single by(): it is applied to every property's list. To "
    "treat the properties differently, select them separately, for example "
    "g.v().value_map(\"name\").by(__.unfold()), "
    "or use project().";
// A property key or an order would work on an element, but here by() is handed a list, so only a
// traversal fits.
constexpr std::string_view kValueMapTraversalReason =
    "value_map() applies by() to each property's value list; only a traversal can take it";
constexpr std::string_view kValueMapTraversalAdvice =
    "A property key, T.id / T.label, an order, a JSON path, Value or Count cannot "
    "take a list: pass a traversal instead, or select the keys as arguments, for "
    "example g.v().value_map(\"name\").by(__.unfold()).";
constexpr std::string_view kValueMapOtherAdvice =
    "A list of vertex labels, such as by([\"person\", \"software\"]), is not a traversal: "
    "to keep only elements with certain labels, filter them with has_label(...) "
    "before the step instead, for example g.v().has_label(\"person\").value_map().";

// The text puts a period after <rule> and after <example>, so the table entries must not end with
// one.
constexpr std::string_view kRoundRobinText =
    "<step>() applies its by() modulators round-robin, like TinkerPop's traversal "
    "ring: <rule>. Each by() is a projection: a property key such as by(\"name\"), "
    "T.id / T.label, or a traversal such as __.out().count(). An order or Count "
    "projects nothing: drop it, and sort afterwards with order().by(...) if an "
    "order was meant. For example <example>.";
// Up to two step names share one rule and example. An unused second name is left empty and must
// not be matched.
struct RoundRobin {
  std::array<std::string_view, 2> steps;
  std::string_view rule;
  std::string_view example;
};
// Searched from the top and the first hit wins. A step missing here still gets an answer, from the
// two general constants after the table.
constexpr std::array<RoundRobin, 7> kRoundRobin = {{
    {{"path", ""},
     "one by() per path object, cycling along the path",
     "g.v(\"1\").out().path().by(\"name\")"},
    {{"tree", ""},
     "one by() per tree level, cycling along each path",
     "g.v(\"1\").out().tree().by(\"name\")"},
    {{"math", ""},
     "one by() per variable of the equation, cycling when there are fewer by() than "
     "variables",
     "g.v().as(\"a\").out(\"knows\").as(\"b\").math(\"a + b\").by(\"age\")"},
    {{"where", ""},
     "the first by() projects the current object, each following one a step-label "
     "operand of the predicate in textual order, cycling when there are fewer by() "
     "than operands",
     "g.v(\"1\").as(\"a\").out().where(P.gt(\"a\")).by(\"age\") compares the age of each "
     "vertex with the age of a"},
    {{"select", ""},
     "one by() per selected key, cycling when there are fewer by() than keys",
     "g.v(\"1\").as(\"a\").out(\"knows\").as(\"b\").select(\"a\", \"b\").by(\"name\") reads the "
     "name of both a and b"},
    {{"project", ""},
     "one by() per key, cycling when there are fewer by() than keys",
     "g.v().project(\"name\", \"out\").by(\"name\").by(__.out().count())"},
    {{"simple_path", "cyclic_path"},
     "one by() per object of the path (or of its from()/to() window), cycling along "
     "it, before the simple/cyclic test",
     "g.v(\"1\").both().both().simple_path().by(\"name\")"},
}};
constexpr std::string_view kRoundRobinOtherRule = "one by() per value, cycling";
constexpr std::string_view kRoundRobinOtherExample = "g.v(\"1\").out().path().by(\"name\")";

// Puts one space between the parts; the 2 in the reserved size counts these two, so parts of 3, 4
// and 5 bytes reserve 14. An empty part would still leave its spaces behind.
std::string join3(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + 2);
  out.append(a).append(" ").append(b).append(" ").append(c);
  return out;
}

// The step name is used only when there is a step to name; with kWithNoStepReason it is ignored.
std::string with_modulator_help(std::string_view step, std::string_view reason) {
  const std::string first =
      reason == kWithNoStepReason ? std::string(kWithFirstNoStep) : fill(kWithFirstOther, {{"<step>", step}});
  return fill(kWithText, {{"<first>", first}});
}

// Sets the advice between the fixed introduction and example. A reason that matches neither
// constant gets the advice on label lists.
std::string dedup_by_help(std::string_view reason) {
  const std::string_view advice = reason == kDedupOrderReason    ? kDedupOrderAdvice
                                  : reason == kDedupSingleReason ? kDedupSingleAdvice
                                                                 : kDedupOtherAdvice;
  return join3(kDedupIntro, advice, kDedupExample);
}

std::string group_by_help(std::string_view step, std::string_view reason) {
  const std::string_view advice = reason == kGroupCountSingleReason ? kGroupCountSingleAdvice
                                  : reason == kGroupOrderReason     ? kGroupOrderAdvice
                                                                    : kGroupOtherAdvice;
  // The example carries the actual step, so group_count() is shown as
  // g.v().group_count().by("name") and not with group().
  return join3(kGroupIntro, advice, fill("For example g.v().<step>().by(\"name\").", {{"<step>", step}}));
}

// Tells a by() too many from an argument of the wrong kind; other reasons are answered as a list
// of vertex labels.
std::string value_map_by_help(std::string_view reason) {
  const std::string_view advice = reason == kValueMapSingleReason      ? kValueMapSingleAdvice
                                  : reason == kValueMapTraversalReason ? kValueMapTraversalAdvice
                                                                       : kValueMapOtherAdvice;
  return join3(kValueMapIntro, advice, kValueMapExample);
}

// Starts from the general rule and example and replaces both together on a match, so a rule is not
// shown with another step's example.
std::string round_robin_by_help(std::string_view step) {
  std::string_view rule = kRoundRobinOtherRule;
  std::string_view example = kRoundRobinOtherExample;
  for (const RoundRobin& row : kRoundRobin) {
    // Without the empty() test an empty step name would equal the blank second name of the first
    // row and be given the rule of path().
    if (step == row.steps[0] || (!row.steps[1].empty() && step == row.steps[1])) {
      rule = row.rule;
      example = row.example;
      break;
    }
  }
  return fill(kRoundRobinText, {{"<step>", step}, {"<rule>", rule}, {"<example>", example}});
}

// Here the advice comes first and the general explanation second, the reverse of the dedup(),
// group() and value_map() texts, since each row answers one exact mistake.
std::string glob_by_help(std::string_view reason) {
  for (const GlobAdvice& row : kGlobAdvice) {
    if (reason == row.reason) return join3(row.advice, kGlobPositional, kGlobExample);
  }
  // An unlisted reason still gets the explanation and the example, only without specific advice.
  std::string out(kGlobPositional);
  out.append(" ").append(kGlobExample);
  return out;
}

}  // namespace

// The order of the tests decides the text. Reasons that hold for any step come first, then texts
// for single steps, then the round-robin reason and last the general text. A new branch placed too
// low may not be reached, and one placed too high can hide a more exact answer.
std::string invalid_modulator_help(std::string_view step, std::string_view modulator,
                                   std::string_view reason) {
  // Decided by the modulator alone, before any reason is compared, so a with() error cannot end up
  // in a text about by().
  if (modulator == "with()") return with_modulator_help(step, reason);
  // These two missing-step texts take no step name, as there is none to show.
  if (reason == kFromToNoStepReason) return fill(kFromToNoStepText, {{"<from_to_steps>", kFromToSteps}});
  if (reason == kFromToOneLabelReason) {
    return fill(kFromToOneLabelText, {{"<step>", step}, {"<from_to_steps>", kFromToSteps}});
  }
  if (reason == kByNoStepReason) return fill(kByNoStepText, {{"<by_steps>", kBySteps}});
  // Compared by its end because the reason opens with wording that varies with the step.
  if (reason.ends_with(kFromToNotTakenSuffix)) {
    return fill(kFromToNotTakenText, {{"<step>", step}, {"<from_to_steps>", kFromToSteps}});
  }
  if (reason.ends_with(kByNotTakenSuffix)) {
    std::string subject;
    std::string_view advice;
    // These five reduce many values to one, so the advice is to read the property with values()
    // before them.
    if (step == "sum" || step == "min" || step == "max" || step == "mean" || step == "median") {
      subject = std::string(step) + "()";
      advice = kAdviceAggregate;
    } else if (step == "count") {
      subject = "count()";
      advice = kAdviceCount;
    } else if (step == "select") {
      subject = kSubjectSelect;
      advice = kAdviceSelect;
    } else {
      // Any step without a case of its own is named from its argument, so "out" is shown as
      // "out()".
      subject = std::string(step) + "()";
      advice = kAdviceOther;
    }
    return fill(kByNotTakenText, {{"<subject>", subject}, {"<advice>", advice}, {"<by_steps>", kBySteps}});
  }
  // Stands ahead of the tests on the step name: a Column given to sack() is explained as a Column
  // and not as one by() too many.
  if (reason == kColumnReason) return fill(kColumnText, {{"<step>", step}, {"<by_steps>", kBySteps}});
  if (step == "sack") return std::string(kSackText);
  if (step == "sample") return std::string(kSampleText);
  // From here to glob_path() the step picks the text. store() and aggregate() ignore the reason,
  // while the helpers below use it to choose their advice.
  if (step == "store" || step == "aggregate") return fill(kStoreText, {{"<step>", step}});
  if (step == "dedup") return dedup_by_help(reason);
  if (step == "group" || step == "group_count") return group_by_help(step, reason);
  if (step == "value_map") return value_map_by_help(reason);
  if (step == "glob_path") return glob_by_help(reason);
  // Reached only by steps without a text of their own, such as path(), tree() or project(), whose
  // rules are in kRoundRobin.
  if (reason == kRoundRobinReason) return round_robin_by_help(step);
  return fill(kPositionalText, {{"<step>", step}});
}

}  // namespace knotwarden::error
