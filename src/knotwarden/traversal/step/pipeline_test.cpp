// The step frame: entries and families, copying, naming, the attach walk of
// modulators with its refusals, and driving a pipeline with the count()
// shortcut.
#include <gtest/gtest.h>

#include <functional>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/spelling.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;
using value::Value;

// ---- a few small steps of each family -------------------------------------

// Map: adds one to an integer; counts how often it ran. `text` is its script form.
class AddOne final : public MapStep {
 public:
  // The text lets this one class stand in for other map steps, such as select(Column.keys) or
  // path(); takes_paths decides whether from()/to() is accepted or refused.
  explicit AddOne(std::string text = "add_one()", bool takes_paths = false)
      : text_(std::move(text)), takes_paths_(takes_paths) {}
  void display(std::string& out) const override {
    out += text_;
    for (std::size_t i = 0; i < bys_; ++i) out += ".by()";
  }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override {
    // The counter is mutable because map_one() is const. Tests read it to tell whether the step
    // really ran or was skipped before a count().
    ++runs;
    // The input must be a computed integer, since both the value pointer and the integer are
    // dereferenced without a check.
    t.value = TraverserValue::computed(Value::integer(*t.value.computed_value()->as_int() + 1));
    return t;
  }
  ModulatorAnswer accept_from_to(FromToPayload p, StepId) override {
    if (!takes_paths_) return ModulatorRefusal{};
    // Labels are appended, so from('a') followed by to('b') leaves a, b in the order of the calls.
    from_to.insert(from_to.end(), p.labels.begin(), p.labels.end());
    return kTaken;
  }
  // The copy takes over the run count and the labels gathered so far, and from then on the two
  // objects count apart.
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<AddOne>(*this); }

  mutable int runs = 0;
  std::vector<value::ShortString> from_to;

 private:
  std::string text_;
  bool takes_paths_;
  std::size_t bys_ = 0;
};

// Filter: keeps even integers.
class KeepEven final : public FilterStep {
 public:
  explicit KeepEven(std::string text = "keep_even()") : text_(std::move(text)) {}
  void display(std::string& out) const override { out += text_; }
  Result<bool> test(TraversalContext&, const Traverser& t) const override {
    // Comparing the remainder with 0 keeps zero and negative even numbers as well. The value must
    // be a computed integer.
    return *t.value.computed_value()->as_int() % 2 == 0;
  }
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<KeepEven>(*this); }

 private:
  std::string text_;
};

// FlatMap: each traverser twice.
class Twice final : public FlatMapStep {
 public:
  void display(std::string& out) const override { out += "out()"; }
  Status expand(TraversalContext&, Traverser t, TraverserBatch& out) const override {
    // The copy is made field by field before the original is moved; the other way round it would
    // read a moved-from traverser. Both outputs keep the bulk, so one traverser of bulk 5 counts
    // as 10 afterwards.
    out.push_back(Traverser{t.value, t.path, t.bulk, t.sack});
    out.push_back(std::move(t));
    return {};
  }
  bool extends_path() const override { return true; }
  std::unique_ptr<FlatMapStep> clone() const override { return std::make_unique<Twice>(*this); }
};

// Barrier: one list of all values; accepts by() and keeps the projections.
class FoldAll final : public BarrierStep {
 public:
  explicit FoldAll(bool takes_by = false) : takes_by_(takes_by) {}
  void display(std::string& out) const override {
    // The flag that allows by() also picks the name, so refusals speak of fold() and the accepting
    // form prints as group() with its projections behind it.
    out += takes_by_ ? "group()" : "fold()";
    for (const ByProjection& b : bys) {
      out += ".by(";
      b.display(out);
      out += ')';
    }
  }
  Result<TraverserBatch> process(TraversalContext&, TraverserBatch in) const override {
    ++runs;
    value::ValueList items;
    for (Traverser& t : in) {
      // A merged traverser stands for several equal ones, so its value is listed once per unit of
      // bulk: value 7 with bulk 3 adds 7, 7, 7.
      for (std::uint64_t i = 0; i < t.bulk; ++i) items.push_back(*t.value.computed_value());
    }
    TraverserBatch out;
    // One traverser leaves whatever came in. An empty input still gives one, holding an empty
    // list, and the paths and sacks of the inputs are dropped.
    out.push_back(Traverser{TraverserValue::computed(Value::list(std::move(items))), kNoPath, 1,
                            kNoSack});
    return out;
  }
  ModulatorAnswer accept_by(ByProjection p, std::string_view) override {
    // A refusal without text of its own leads to the general message that the tests expect,
    // "fold() does not take by() modulators".
    if (!takes_by_) return ModulatorRefusal{};
    bys.push_back(std::move(p));
    return kTaken;
  }
  // Agrees with process(), which pushes exactly one traverser for any input.
  bool yields_one() const override { return true; }
  std::unique_ptr<BarrierStep> clone() const override { return std::make_unique<FoldAll>(*this); }

  mutable int runs = 0;
  std::vector<ByProjection> bys;

 private:
  bool takes_by_;
};

// Mutation: an add_e that takes endpoints and from()/to() labels, or a
// property() that takes nothing.
class FakeMutation final : public MutationStep {
 public:
  explicit FakeMutation(bool is_add_e) : is_add_e_(is_add_e) {}
  void display(std::string& out) const override {
    out += is_add_e_ ? "add_e(\"knows\")" : "property(\"w\", 1)";
  }
  // The batch goes through untouched; these tests look at how modulators attach, not at graph
  // writes.
  Result<TraverserBatch> mutate(TraversalContext&, TraverserBatch in) const override { return in; }
  ModulatorAnswer accept_from_to(FromToPayload p, StepId name) override {
    if (!is_add_e_) return ModulatorRefusal{};
    // Records which modulator arrived and its first label, for example "to:b". The payload must
    // have at least one label, because at(0) is called without a check.
    received.push_back(std::string(step_id_name(name)) + ":" + std::string(p.labels.at(0).view()));
    return kTaken;
  }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<FakeMutation>(*this);
  }
  std::vector<std::string> received;

 private:
  bool is_add_e_;
};

// as(label): labels nothing here; only its place in the pipeline matters.
class LabelAs final : public AsStep {
 public:
  void display(std::string& out) const override { out += "as(\"a\")"; }
  Status apply_labels(TraversalContext&, Traverser&) const override { return {}; }
  // Gives the same label that display() prints. Being stepped over by modulators depends on the
  // entry's family, not on this list.
  LabelList path_labels() const override {
    return std::make_shared<const std::vector<value::ShortString>>(
        std::vector<value::ShortString>{"a"});
  }
  std::unique_ptr<AsStep> clone() const override { return std::make_unique<LabelAs>(); }
};

// A modulator that carries a by() and a with() payload at once.
class ByAndWith final : public ModulatorStep {
 public:
  void display(std::string& out) const override { out += "both()"; }
  // Answers the same projection at each call and keeps no state, unlike a modulator that hands its
  // payload over once.
  std::optional<ByProjection> take_by() override {
    return ByProjection::property("x");
  }
  WithTokens take_with() override { return {0, kNoWithToken}; }
  std::unique_ptr<ModulatorStep> clone() const override { return std::make_unique<ByAndWith>(); }
};

// ---- helpers ---------------------------------------------------------------

PipelineEntry by_key(const char* key) {
  // The modulator is built unattached; add_step() is what offers it to the step before it.
  return PipelineEntry::make(step::StepId::kBy, std::make_unique<ByModulator>(ByProjection::property(key)));
}
// The flag sets both the entry's identity and the modulator's own direction, and the two must
// agree: the search for an add_e() goes by the identity, the script form by the modulator.
PipelineEntry from_to(bool to, const char* label) {
  return PipelineEntry::make(
      to ? StepId::kTo : StepId::kFrom,
      std::make_unique<FromToModulator>(to, FromToPayload{{label}}, nullptr));
}
PipelineEntry with_tokens(std::uint8_t a) {
  return PipelineEntry::make(step::StepId::kWith, std::make_unique<WithModulator>(WithTokens{a, kNoWithToken}));
}
PipelineEntry start_v() {
  // No id list at all is different from an empty one: this prints as v(), an empty list as v([]).
  return PipelineEntry::make(step::StepId::kV, std::unique_ptr<StartStep>(GraphStartStep::vertices(std::nullopt)));
}

std::string first_error(const Pipeline& p) {
  std::optional<Error> e = first_modulator_error(p);
  return e ? (*e)->message() : "<none>";
}

TraverserBatch ints(std::initializer_list<std::int64_t> xs) {
  TraverserBatch b;
  // The traversers start unmerged, without path or sack; a test that needs a larger bulk sets it
  // afterwards.
  for (std::int64_t x : xs) b.push_back({TraverserValue::computed(Value::integer(x)), kNoPath, 1, kNoSack});
  return b;
}

std::int64_t only_int(const TraverserBatch& b) {
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(b.size(), 1u);
  return *b.at(0).value.computed_value()->as_int();
}

// ---- tests -----------------------------------------------------------------

TEST(StepFrame, EntriesCheckTheirFamilyAndCopyTheirSteps) {
  Pipeline p;
  // The last argument is the name that messages use when a modulator has no step before it; it
  // appears as `__()` in the refusals tested below.
  add_step(p, start_v(), "__");
  add_step(p, PipelineEntry::make(step::StepId::kMap, std::unique_ptr<MapStep>(std::make_unique<AddOne>())), "__");
  add_step(p, PipelineEntry::make(step::StepId::kCount, std::make_unique<CountStep>()), "__");
  EXPECT_EQ(p[1].family(), StepFamily::kMap);
  EXPECT_NE(p[1].as<MapStep>(), nullptr);
  // Asking for another family answers nullptr instead of casting, so as() can serve as a type
  // test.
  EXPECT_EQ(p[1].as<FilterStep>(), nullptr);
  EXPECT_EQ(step_entry_name(p[0]), "v()");
  EXPECT_EQ(step_entry_name(p[2]), "count()");

  Pipeline copy = p;
  ASSERT_EQ(copy.size(), 3u);
  // Different addresses show that the copy owns a clone and does not share the step object.
  EXPECT_NE(&copy[1].step(), &p[1].step());
  EXPECT_EQ(step_entry_name(copy[1]), "add_one()");

  std::string child;
  write_child_traversal(child, p);
  EXPECT_EQ(child, "__.v().add_one().count()");
  std::string only_mods;
  Pipeline mods;
  // With nothing before it the by() is kept as a placeholder that carries its error. That error is
  // what makes write_child_steps() print it rather than skip it.
  add_step(mods, by_key("x"), "__");
  write_child_traversal(only_mods, mods);
  // A by() that no step took shows as written; an empty child as identity.
  EXPECT_EQ(only_mods, "__.by(\"x\")");
  std::string empty;
  write_child_traversal(empty, Pipeline{});
  EXPECT_EQ(empty, "__.identity()");
}

// Each case builds a pipeline with one bad modulator and compares the whole message: the step at
// fault, the number of the modulator and the reason.
TEST(Modulators, AttachOrRefuseWithTheirMessages) {
  struct Case {
    const char* what;
    // Building is put off until the loop runs the case, so each case gets a fresh pipeline.
    std::function<Pipeline()> build;
    std::string want;
  };
  const Case cases[] = {
      {"by() first", [] {
         Pipeline p;
         add_step(p, by_key("x"), "__");
         return p;
       },
       "`__()` cannot use its by() #1: by() modulates the step before it, and there is none"},
      {"with() first", [] {
         Pipeline p;
         add_step(p, with_tokens(0), "__");
         return p;
       },
       "`__()` cannot use its with() #1: with() configures the step before it, and there is none"},
      {"from() first", [] {
         Pipeline p;
         add_step(p, from_to(false, "a"), "__");
         return p;
       },
       "`__()` cannot use its from()/to() #1: from()/to() modulates the step before it, and "
       "there is none"},
      {"as() then by() after the start", [] {
         Pipeline p;
         add_step(p, start_v(), "__");
         // The by() passes over the as() and is offered to v(), so the refusal names v() and not
         // as().
         add_step(p, PipelineEntry::make(step::StepId::kAs, std::unique_ptr<AsStep>(std::make_unique<LabelAs>())), "__");
         add_step(p, by_key("x"), "__");
         return p;
       },
       "`v()` cannot use its by() #1: v() does not take by() modulators"},
      {"has_label by", [] {
         Pipeline p;
         add_step(p, start_v(), "__");
         add_step(p, PipelineEntry::make(step::StepId::kHasLabel, std::unique_ptr<FilterStep>(
                                                          std::make_unique<KeepEven>("has_label(\"x\")"))),
                  "__");
         add_step(p, by_key("y"), "__");
         return p;
       },
       "`has_label()` cannot use its by() #1: has_label() does not take by() modulators"},
      {"select shows its whole form", [] {
         Pipeline p;
         // The message holds two names: the quoted one is the bare `select()`, while the reason
         // repeats the step's script form with its arguments.
         add_step(p, PipelineEntry::make(step::StepId::kSelect, std::unique_ptr<MapStep>(
                                                       std::make_unique<AddOne>("select(Column.keys)"))),
                  "__");
         add_step(p, by_key("x"), "__");
         return p;
       },
       "`select()` cannot use its by() #1: select(Column.keys) does not take by() modulators"},
      {"with on a flat map", [] {
         Pipeline p;
         add_step(p, PipelineEntry::make(step::StepId::kOut, std::unique_ptr<FlatMapStep>(std::make_unique<Twice>())), "__");
         add_step(p, with_tokens(0), "__");
         return p;
       },
       "`out()` cannot use its with() #1: out(): this step does not take with(WithOptions..) "
       "options"},
      {"from on a flat map", [] {
         Pipeline p;
         add_step(p, PipelineEntry::make(step::StepId::kOut, std::unique_ptr<FlatMapStep>(std::make_unique<Twice>())), "__");
         add_step(p, from_to(false, "a"), "__");
         return p;
       },
       "`out()` cannot use its from()/to() #1: out() does not take from()/to() modulators"},
      {"third by on group", [] {
         // The step is built without takes_by, so it prints as fold() and refuses all three
         // modulators; the third is numbered #3.
         Pipeline p;
         add_step(p, PipelineEntry::make(step::StepId::kFold, std::unique_ptr<BarrierStep>(std::make_unique<FoldAll>())), "__");
         add_step(p, by_key("a"), "__");
         add_step(p, by_key("b"), "__");
         add_step(p, by_key("c"), "__");
         // The number was fixed when the modulator was added, so the survivor still reports #3
         // although it is now the second entry.
         p.erase(p.begin() + 1, p.begin() + 3);  // keep only the third placeholder
         return p;
       },
       "`fold()` cannot use its by() #3: fold() does not take by() modulators"},
      {"by refusal wins over with refusal", [] {
         Pipeline p;
         add_step(p, PipelineEntry::make(step::StepId::kOut, std::unique_ptr<FlatMapStep>(std::make_unique<Twice>())), "__");
         // The step before it refuses both payloads, yet one message comes out, and it is the one
         // about by().
         add_step(p, PipelineEntry::make(step::StepId::kBy, std::unique_ptr<ModulatorStep>(std::make_unique<ByAndWith>())), "__");
         return p;
       },
       "`out()` cannot use its by() #1: out() does not take by() modulators"},
  };
  // EXPECT lets the loop go on after a mismatch, and the case's name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(first_error(c.build()), c.want) << c.what;
}

// Checks the accepting side: the payload must reach the right step object, not just leave the
// pipeline without an error.
TEST(Modulators, AttachToTheStepBeforeThem) {
  // as() is stepped over; a by() reaches group() through it.
  Pipeline p;
  auto group = std::make_unique<FoldAll>(true);
  // The raw pointer is taken before ownership moves into the pipeline. It stays valid as long as
  // the pipeline lives and the entry keeps this step, because moving an entry does not move the
  // step object.
  FoldAll* g = group.get();
  add_step(p, PipelineEntry::make(step::StepId::kGroup, std::unique_ptr<BarrierStep>(std::move(group))), "__");
  add_step(p, by_key("name"), "__");
  add_step(p, by_key("age"), "__");
  EXPECT_EQ(first_error(p), "<none>");
  ASSERT_EQ(g->bys.size(), 2u);
  // The projections now show inside the group, in the order in which they were added.
  EXPECT_EQ(step_entry_name(p[0]), "group().by(\"name\").by(\"age\")");
  // The modulator entries stay and show what they were.
  EXPECT_EQ(step_entry_name(p[1]), "by()");

  // path().from('a').to('b'): both reach the step.
  Pipeline q;
  auto path = std::make_unique<AddOne>("path()", true);
  AddOne* pa = path.get();
  add_step(q, PipelineEntry::make(step::StepId::kPath, std::unique_ptr<MapStep>(std::move(path))), "__");
  add_step(q, from_to(false, "a"), "__");
  add_step(q, from_to(true, "b"), "__");
  EXPECT_EQ(first_error(q), "<none>");
  ASSERT_EQ(pa->from_to.size(), 2u);

  // add_e('knows').property('w', 1).to('b'): to() belongs to add_e.
  Pipeline r;
  auto add_e = std::make_unique<FakeMutation>(true);
  FakeMutation* ae = add_e.get();
  add_step(r, PipelineEntry::make(step::StepId::kAddE, std::unique_ptr<MutationStep>(std::move(add_e))), "__");
  // This property() would refuse the to(), so the test passes only if the search goes on past it
  // to the add_e().
  add_step(r, PipelineEntry::make(step::StepId::kProperty, std::unique_ptr<MutationStep>(std::make_unique<FakeMutation>(false))), "__");
  add_step(r, from_to(true, "b"), "__");
  EXPECT_EQ(first_error(r), "<none>");
  // One record shows that the endpoint was delivered once, under the name to.
  EXPECT_EQ(ae->received, std::vector<std::string>{"to:b"});
}

TEST(Modulators, ScriptFormsAndRenaming) {
  std::string s;
  WithModulator(WithTokens{7, 9}).display(s);
  EXPECT_EQ(s, "with(WithOptions.indexer, WithOptions.map)");
  s.clear();
  // Default tokens stand for no options and print nothing between the parentheses.
  WithModulator(WithTokens{}).display(s);
  EXPECT_EQ(s, "with()");
  s.clear();
  // A token projection prints as T.label without quotes, whereas a property key is printed as a
  // quoted string.
  ByModulator(ByProjection::token(ByProjection::Kind::kLabel)).display(s);
  EXPECT_EQ(s, "by(T.label)");
  s.clear();
  FromToModulator(false, FromToPayload{{"a", "b"}}, nullptr).display(s);
  EXPECT_EQ(s, "from(\"a\", \"b\")");

  // Built under the name "__", which rename_step() replaces by the real one; the message then
  // starts with `g()`.
  PlaceholderModulator ph("__", std::string(kByWithoutStep), "by()", 1);
  ph.rename_step("g");
  EXPECT_EQ((*ph.take_error())->message(),
            "`g()` cannot use its by() #1: by() modulates the step before it, and there is none");
  // This placeholder already names a real step, so the renaming leaves it alone.
  PlaceholderModulator other("out", "out() does not take by() modulators", "by()", 1);
  other.rename_step("g");
  EXPECT_EQ(other.step_text(), "out");

  ModulatorProblem problem;
  // Nothing has been recorded yet, so there is no error to make.
  EXPECT_FALSE(by_modulator_error(problem, "path").has_value());
  problem.record(2, "a Column (keys/values) is a sort key only order() takes");
  // A second problem does not replace the first: the message below still speaks of by() #2.
  problem.record(3, "later");
  std::optional<Error> e = by_modulator_error(problem, "path");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->message(),
            "`path()` cannot use its by() #2: a Column (keys/values) is a sort key only order() "
            "takes");
  // Changing to the camel spelling must leave this message as it is, "order()" and the Column
  // names included.
  EXPECT_EQ(spell_text((*e)->message(), Spelling::kCamel), (*e)->message());
}

// Four pipelines check that count() gives the right number while skipping work, and that steps do
// run once the count() is gone.
TEST(StepLoop, DrivesFamiliesWithTheCountShortcut) {
  TraversalContext ctx;
  // add_one() before count() cannot drop: it is not run.
  Pipeline p;
  auto add = std::make_unique<AddOne>();
  AddOne* a = add.get();
  add_step(p, PipelineEntry::make(step::StepId::kMap, std::unique_ptr<MapStep>(std::move(add))), "__");
  add_step(p, PipelineEntry::make(step::StepId::kCount, std::make_unique<CountStep>()), "__");
  Result<TraverserBatch> r = execute_pipeline(ctx, p, ints({1, 2, 3}));
  ASSERT_TRUE(r.has_value());
  // Three traversers of bulk 1 make 3; adding one to their values would not change how many there
  // are.
  EXPECT_EQ(only_int(*r), 3);
  EXPECT_EQ(a->runs, 0);

  // fold().count() is 1 without running fold, also on an empty input.
  Pipeline f;
  auto fold = std::make_unique<FoldAll>();
  FoldAll* fo = fold.get();
  add_step(f, PipelineEntry::make(step::StepId::kFold, std::unique_ptr<BarrierStep>(std::move(fold))), "__");
  add_step(f, PipelineEntry::make(step::StepId::kCount, std::make_unique<CountStep>()), "__");
  // The empty input matters here: a count of the incoming traversers would be 0, while a fold
  // always hands on one list.
  r = execute_pipeline(ctx, f, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_int(*r), 1);
  EXPECT_EQ(fo->runs, 0);

  // out().count() counts without producing; a filter passes bulks on.
  Pipeline g;
  add_step(g, PipelineEntry::make(step::StepId::kFilter, std::unique_ptr<FilterStep>(std::make_unique<KeepEven>())), "__");
  add_step(g, PipelineEntry::make(step::StepId::kOut, std::unique_ptr<FlatMapStep>(std::make_unique<Twice>())), "__");
  add_step(g, PipelineEntry::make(step::StepId::kCount, std::make_unique<CountStep>()), "__");
  TraverserBatch in = ints({1, 2, 3, 4});
  // Traverser 2 now stands for five. The filter keeps 2 and 4, which is 5 + 1 = 6 units, and
  // doubling them gives the expected 12.
  in[1].bulk = 5;
  // The bulk was raised by hand, so the context's flag is raised by hand to match it.
  ctx.bulk_above_one = true;
  r = execute_pipeline(ctx, g, std::move(in));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_int(*r), 12);

  // A copy of the pipeline runs the same.
  Pipeline h = p;
  // Removing the count() leaves add_one() as the last step, so it has to run and turns 1 into 2.
  h.erase(h.begin() + 1);
  Result<TraverserBatch> r1 = execute_pipeline(ctx, h, ints({1}));
  // Runs a copy of the copy held in a temporary, so the cloned step has to work without the
  // pipeline it was cloned from.
  Result<TraverserBatch> r2 = execute_pipeline(ctx, Pipeline(h), ints({1}));
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(only_int(*r1), 2);
  EXPECT_EQ(only_int(*r2), 2);
}

TEST(StepLoop, PlaceholderFailsBeforeTheStepRuns) {
  TraversalContext ctx;
  Pipeline p;
  auto add = std::make_unique<AddOne>();
  AddOne* a = add.get();
  add_step(p, PipelineEntry::make(step::StepId::kMap, std::unique_ptr<MapStep>(std::move(add))), "__");
  // AddOne does not accept by(), so this entry becomes a placeholder carrying the refusal.
  add_step(p, by_key("x"), "__");
  Result<TraverserBatch> r = execute_pipeline(ctx, p, ints({1}));
  ASSERT_FALSE(r.has_value());
  // The error that comes out may be wrapped in frames naming the failing step, so the kind is read
  // from its root cause.
  EXPECT_EQ(error::root_cause(*r.error()).kind(), error::TraverserErrorKind::kInvalidModulator);
  // The add_one() stands before the placeholder in the pipeline and still has not run: the error
  // is found ahead of the step it belongs to.
  EXPECT_EQ(a->runs, 0);
}

// Covers two ways to stop: a flag raised in the middle of a run, and a time limit that is over
// before the run starts.
TEST(StepLoop, CancelAndTimeoutStopALongRun) {
  Pipeline p;
  add_step(p, PipelineEntry::make(step::StepId::kFilter, std::unique_ptr<FilterStep>(std::make_unique<KeepEven>())), "__");
  TraverserBatch big;
  // The batch is much longer than the distance between two checks, so a run that ignored the
  // interrupt would show clearly in the count.
  for (int i = 0; i < 100000; ++i) big.push_back({TraverserValue::computed(Value::integer(i)), kNoPath, 1, kNoSack});

  // A flag set by another party while the run goes on is seen at the next
  // multiple of 1024 units.
  TraversalContext ctx;
  // The flag is shared between the step that raises it and the context that watches it, so the
  // filter can cancel its own run at a known point.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ctx.interrupt = InterruptState::for_testing(monotonic_now(), {}, flag);
  Pipeline cancel_after;
  class CancelOn final : public FilterStep {
   public:
    explicit CancelOn(std::shared_ptr<std::atomic<bool>> f) : f_(std::move(f)) {}
    void display(std::string& out) const override { out += "cancel_on()"; }
    Result<bool> test(TraversalContext&, const Traverser& t) const override {
      ++seen;
      // Value 1500 is the 1501st traverser. The check at 1024 has passed by then, so the flag goes
      // unnoticed until the one at 2048.
      if (*t.value.computed_value()->as_int() == 1500) f_->store(true);
      return true;
    }
    // A clone shares the flag, because the pointer is copied, but counts its own traversers.
    std::unique_ptr<FilterStep> clone() const override { return std::make_unique<CancelOn>(*this); }
    mutable int seen = 0;

   private:
    std::shared_ptr<std::atomic<bool>> f_;
  };
  auto c = std::make_unique<CancelOn>(flag);
  // The count is read through this pointer after the run, which works because the pipeline runs
  // the step it holds and not a clone.
  CancelOn* co = c.get();
  add_step(cancel_after, PipelineEntry::make(step::StepId::kFilter, std::unique_ptr<FilterStep>(std::move(c))), "__");
  // The batch is passed without a move since the time-out run below needs it again.
  Result<TraverserBatch> r = execute_pipeline(ctx, cancel_after, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error::root_cause(*r.error()).kind(), error::TraverserErrorKind::kCancelled);
  EXPECT_EQ(co->seen, 2047);  // stopped at the tick of the 2048th traverser

  // A time-out already passed stops the run before its first step.
  TraversalContext late;
  // The start time is zero and the limit one millisecond, so the limit is long over; no cancel
  // flag is given, which leaves the time-out as the one reason to stop.
  late.interrupt = InterruptState::for_testing({0, 0}, ClockTime::from_millis(1), nullptr);
  r = execute_pipeline(late, p, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error::root_cause(*r.error()).kind(), error::TraverserErrorKind::kTimeout);
}

// Follows one start step through its script forms as options are set and cleared, then checks how
// injected values are printed and produced.
TEST(StartSteps, ScriptFormsAndInject) {
  std::string s;
  GraphStartStep::edges(std::nullopt)->display(s);
  EXPECT_EQ(s, "e()");
  // An empty id list is kept apart from no list: it prints as v([]), not as v().
  auto v = GraphStartStep::vertices(std::vector<value::ShortString>{});
  s.clear();
  v->display(s);
  EXPECT_EQ(s, "v([])");
  v->set_ids(std::vector<value::ShortString>{"1", "2"});
  s.clear();
  v->display(s);
  EXPECT_EQ(s, "v(\"1\", \"2\")");
  // Ids alone are printed as plain arguments; once labels are present too, the form changes to
  // named lists.
  v->set_labels(std::vector<value::ShortString>{"person"});
  // The pair holds the value first and the key second, while the script form prints the key first.
  v->push_property_filter({Value::integer(29), "age"});
  v->set_count_only(true);
  s.clear();
  v->display(s);
  EXPECT_EQ(s, "v(ids: [\"1\", \"2\"], labels: [\"person\"]).has(\"age\", 29).count()");
  // Clearing the ids removes their part of the text and leaves the labels and the property filter
  // in place.
  v->set_ids(std::nullopt);
  v->set_count_only(false);
  v->set_group_count_by_label(true);
  s.clear();
  v->display(s);
  EXPECT_EQ(s, "v(labels: [\"person\"]).has(\"age\", 29).group_count().by(T.label)");
  std::unique_ptr<StartStep> copy = v->clone();
  // The labels are cleared on the original after cloning; the copy must still have its own.
  v->set_labels(std::nullopt);
  EXPECT_TRUE(copy->labels().has_value());

  std::vector<Value> values;
  values.push_back(Value::integer(1));
  values.push_back(value::string_value_from_text("a"));
  // A null is a value like the others here: it is printed, and it gets a traverser of its own
  // below.
  values.push_back(Value::null());
  InjectValuesStep inject(std::move(values));
  s.clear();
  inject.display(s);
  EXPECT_EQ(s, "inject(1, \"a\", null)");
  std::vector<Value> previewed;
  previewed.push_back(Value::float64(1e20));
  // The text is one character over the limit of the preview, so 64 characters are shown, followed
  // by an ellipsis and the full length.
  previewed.push_back(value::string_value_from_text(std::string(65, 'a')));
  s.clear();
  InjectValuesStep(std::move(previewed)).display(s);
  EXPECT_EQ(s, "inject(1e20, \"" + std::string(64, 'a') + "\u2026\" (65 chars))");
  std::vector<Value> many;
  // With 20 values the preview stops after the first 16, 0 to 15, and then gives the total.
  for (int k = 0; k < 20; ++k) many.push_back(Value::integer(k));
  s.clear();
  InjectValuesStep(std::move(many)).display(s);
  EXPECT_EQ(s, "inject(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, \u2026 (20 items))");
  TraversalContext ctx;
  // A value other than the default, so the check on the produced sack shows that it came from the
  // context.
  ctx.initial_sack = 3;
  Result<TraverserBatch> b = inject.produce(ctx);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ(*(*b)[0].value.computed_value(), Value::integer(1));
  EXPECT_TRUE((*b)[2].value.computed_value()->is_null());
  EXPECT_EQ((*b)[1].bulk, 1u);
  EXPECT_EQ((*b)[1].path, kNoPath);
  EXPECT_EQ((*b)[1].sack, 3u);

  // inject() in the middle keeps what reached it and adds its own after.
  Pipeline p;
  // The pipeline must own its step, so it gets a clone; the local object stays with the test.
  add_step(p, PipelineEntry::make(step::StepId::kInject, inject.clone()), "__");
  Result<TraverserBatch> r = execute_pipeline(ctx, p, ints({7}));
  ASSERT_TRUE(r.has_value());
  // One incoming traverser plus three injected values make 4, with the incoming 7 in front.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(*(*r)[0].value.computed_value(), Value::integer(7));
}

}  // namespace
}  // namespace knotwarden::traversal::step
