// source_filter_pushdown: which filters after v()/e() fold into the start
// step, and where it stops.
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/filter_steps/has_id_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/optimizer/testing/stand_in_steps.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

using step::PipelineEntry;
using testing::named_filter;
using value::Predicate;
using value::PredicateOperand;
using value::ShortString;

// Built with nullopt, it shows as a plain v() in the unchanged cases, so whatever else the start
// shows after the rule ran was folded into it.
PipelineEntry v() {
  return PipelineEntry::make<step::StartStep>(step::StepId::kV,
                                              step::GraphStartStep::vertices(std::nullopt));
}
PipelineEntry has(const char* key, const char* text) {
  return PipelineEntry::make<step::FilterStep>(
      step::StepId::kHas,
      std::make_unique<step::HasStep>(key, value::string_value_from_text(text)));
}
// A nullopt list gives the has_label() form without labels, for which the rule finds no label list
// to fold.
PipelineEntry has_label(std::optional<std::vector<ShortString>> labels) {
  return PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasLabel, std::make_unique<step::HasLabelStep>(std::move(labels)));
}
PipelineEntry has_id(std::initializer_list<const char*> ids) {
  std::vector<ShortString> list;
  for (const char* id : ids) list.emplace_back(id);
  return PipelineEntry::make<step::FilterStep>(step::StepId::kHasId,
                                               std::make_unique<step::HasIdStep>(std::move(list)));
}
// Tests age > 30, which is no equality, so it offers no (key, value) pair and ends the rule's
// scan.
PipelineEntry has_p() {
  return PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasP,
      std::make_unique<step::HasPStep>("age", Predicate::gt(PredicateOperand::integer(30))));
}
// A flat-map entry, not a filter: right after the start it makes the rule answer false before it
// clones anything.
PipelineEntry out() {
  return PipelineEntry::make<step::FlatMapStep>(
      step::StepId::kOut,
      std::make_unique<step::AdjacencyStep>(step::Adjacency::kOut, std::nullopt));
}

// Joins the entry names with dots. A start shows what it folded inside its own name, so a folded
// has() reads just like one that still stands as an entry; a folded label list does not, as it
// moves into v(labels: [...]).
std::string shown(const step::Pipeline& p) {
  std::string s;
  for (const PipelineEntry& e : p) {
    if (!s.empty()) s += '.';
    s += step::step_entry_name(e);
  }
  return s;
}


TEST(SourceFilterPushdown, FoldsLeadingFiltersUntilOneDoesNotFold) {
  struct Case {
    const char* name;
    step::Pipeline pipeline;
    bool changed;
    std::string after;
  };
  std::vector<Case> cases;
  {
    // The label list appears ahead of has("name", "lop") although it was pushed after it. The scan
    // stops at the first refusal, so the has() must have been folded too for the label to be
    // reached. has("lang", "java") could fold by itself, but it sits behind has_p and stays.
    step::Pipeline p;
    p.push_back(v());
    p.push_back(has("name", "lop"));
    p.push_back(has_label(std::vector<ShortString>{"software"}));
    p.push_back(has_p());
    p.push_back(has("lang", "java"));
    cases.push_back({"stops at has_p", std::move(p), true,
                     "v(labels: [\"software\"]).has(\"name\", \"lop\").has(\"age\", P.gt(30))."
                     "has(\"lang\", \"java\")"});
  }
  {
    step::Pipeline p;
    p.push_back(v());
    p.push_back(out());
    p.push_back(has("name", "lop"));
    cases.push_back({"a filter after another step stays", std::move(p), false,
                     "v().out().has(\"name\", \"lop\")"});
  }
  {
    step::Pipeline p;
    p.push_back(v());
    p.push_back(has_label(std::nullopt));
    cases.push_back({"has_label() carries no labels", std::move(p), false, "v().has_label()"});
  }
  {
    // The first list folds, so the rule reports a change; the second is refused because the start
    // then holds labels. Replacing ["a"] by ["b"] would pass elements labelled b, where the two
    // filters in a row ask for both.
    step::Pipeline p;
    p.push_back(v());
    p.push_back(has_label(std::vector<ShortString>{"a"}));
    p.push_back(has_label(std::vector<ShortString>{"b"}));
    cases.push_back({"a second label list narrows: it stays", std::move(p), true,
                     "v(labels: [\"a\"]).has_label(\"b\")"});
  }
  for (const auto& [id, form] : {std::pair{step::StepId::kHasLabelP, "has_label(P.eq(\"a\"))"},
                                 std::pair{step::StepId::kHasKey, "has_key(\"name\")"},
                                 std::pair{step::StepId::kIs, "is(1)"}}) {
    const char* name = step::step_id_name(id).data();  // a literal of the table
    step::Pipeline p;
    p.push_back(v());
    p.push_back(named_filter(id, form));
    p.push_back(has_id({"1"}));
    cases.push_back({name, std::move(p), false,
                     std::string("v().") + form + ".has_id(\"1\")"});
  }
  for (Case& c : cases) {
    // Rewrites the case's pipeline in place, so the text below is that of the result. The flag is
    // checked as well because the text alone cannot tell a folded has() from a standing one.
    EXPECT_EQ(source_filter_pushdown(c.pipeline), c.changed) << c.name;
    EXPECT_EQ(shown(c.pipeline), c.after) << c.name;
  }
}

// A start that already counts or groups per label emits a number or a map:
// a filter after it filters that, so none folds into the elements it
// selects (a label or id list there would change the count).
TEST(SourceFilterPushdown, AStartThatCountsTakesNoFilter) {
  // One row for each way a filter can fold (property, label, id) against a count, and one against
  // the count per label.
  const struct {
    const char* name;
    bool per_label;
    PipelineEntry filter;
    const char* after;
  } cases[] = {
      {"has after a count", false, has("name", "lop"), "v().count().has(\"name\", \"lop\")"},
      {"has_label after a count", false, has_label(std::vector<ShortString>{"person"}),
       "v().count().has_label(\"person\")"},
      {"has_id after a count", false, has_id({"1"}), "v().count().has_id(\"1\")"},
      {"has_label after a count per label", true, has_label(std::vector<ShortString>{"person"}),
       "v().group_count().by(T.label).has_label(\"person\")"},
  };
  for (const auto& c : cases) {
    step::Pipeline p;
    p.push_back(v());
    // The flag is set on the step inside the pipeline, before the filter is added; the reference
    // is not used after that push_back.
    step::StartStep& start = *p.front().as<step::StartStep>();
    if (c.per_label) {
      start.set_group_count_by_label(true);
    } else {
      start.set_count_only(true);
    }
    p.push_back(c.filter);
    EXPECT_FALSE(source_filter_pushdown(p)) << c.name;
    EXPECT_EQ(shown(p), c.after) << c.name;
  }
}

}  // namespace
}  // namespace knotwarden::traversal::optimizer
