// source_filter_pushdown: which filters after v()/e() fold into the start
// step, and where it stops.
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

using step::PipelineEntry;
using value::Predicate;
using value::PredicateOperand;
using value::ShortString;

PipelineEntry v() {
  return PipelineEntry::make<step::StartStep>("v", step::GraphStartStep::vertices(std::nullopt));
}
PipelineEntry has(const char* key, const char* text) {
  return PipelineEntry::make<step::FilterStep>(
      "has", std::make_unique<step::HasStep>(key, value::string_value_from_text(text)));
}
PipelineEntry has_label(std::optional<std::vector<ShortString>> labels) {
  return PipelineEntry::make<step::FilterStep>("has_label",
                                               std::make_unique<step::HasLabelStep>(std::move(labels)));
}
PipelineEntry has_p() {
  return PipelineEntry::make<step::FilterStep>(
      "has_p", std::make_unique<step::HasPStep>("age", Predicate::gt(PredicateOperand::integer(30))));
}
PipelineEntry out() {
  return PipelineEntry::make<step::FlatMapStep>(
      "out", std::make_unique<step::AdjacencyStep>(step::Adjacency::kOut, std::nullopt));
}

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
    const char* after;
  };
  std::vector<Case> cases;
  {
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
    step::Pipeline p;
    p.push_back(v());
    p.push_back(has_label(std::vector<ShortString>{"a"}));
    p.push_back(has_label(std::vector<ShortString>{"b"}));
    cases.push_back({"a second label list narrows: it stays", std::move(p), true,
                     "v(labels: [\"a\"]).has_label(\"b\")"});
  }
  for (Case& c : cases) {
    EXPECT_EQ(source_filter_pushdown(c.pipeline), c.changed) << c.name;
    EXPECT_EQ(shown(c.pipeline), c.after) << c.name;
  }
}

TEST(SourceFilterPushdown, AStartThatCountsTakesNothing) {
  step::Pipeline p;
  p.push_back(v());
  p.front().as<step::StartStep>()->set_count_only(true);
  p.push_back(has("name", "lop"));
  EXPECT_FALSE(source_filter_pushdown(p));
  EXPECT_EQ(p.size(), 2u);
}

}  // namespace
}  // namespace knotwarden::traversal::optimizer
