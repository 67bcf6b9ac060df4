#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/engine/types/dynamic_casts.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {
namespace {

// A fill that counts what is asked of it: n integers, made once.
class CountingFill final : public ArrayFill {
 public:
  CountingFill(int n, int* fills, int* drops) : n_(n), fills_(fills), drops_(drops) {}
  ~CountingFill() override { ++*drops_; }
  void fill(Array& out) override {
    ++*fills_;
    for (int i = 0; i < n_; ++i) out.push_back(Dynamic::from_int(i));
  }
  Sizes sizes() const override { return Sizes{0, static_cast<std::uint64_t>(n_), 0, static_cast<std::uint64_t>(n_)}; }

 private:
  int n_;
  int* fills_;
  int* drops_;
};

// Every way a value is used, with whether it makes the elements: only a
// read of them does, once; dropping or moving an unread array never does.
TEST(DynamicTest, AnArrayFillIsMadeAtTheFirstReadOnly) {
  struct Case {
    const char* use;
    std::function<void(Dynamic&)> act;
    int fills;
  };
  const Case cases[] = {
      {"dropped", [](Dynamic& d) { d = Dynamic(); }, 0},
      {"moved and dropped", [](Dynamic& d) { Dynamic moved = std::move(d); EXPECT_EQ(d.tag(), DynamicTag::Unit); EXPECT_EQ(d.array_fill(), nullptr); }, 0},
      {"in an array dropped", [](Dynamic& d) { Array outer; outer.push_back(std::move(d)); Dynamic a = Dynamic::from_array(std::move(outer)); }, 0},
      {"typed", [](Dynamic& d) { EXPECT_EQ(d.type_name(), "array"); }, 0},
      {"read", [](Dynamic& d) { EXPECT_EQ(d.as_array().size(), 3u); EXPECT_EQ(d.as_array()[2].as_int(), 2); }, 1},
      {"written", [](Dynamic& d) { d.as_array_mut().push_back(Dynamic::from_int(9)); EXPECT_EQ(d.as_array().size(), 4u); }, 1},
      {"copied", [](Dynamic& d) { const Dynamic c = d; EXPECT_EQ(c.as_array().size(), 3u); EXPECT_EQ(d.array_fill(), nullptr); }, 1},
      {"hashed and compared", [](Dynamic& d) {
         Array same{Dynamic::from_int(0), Dynamic::from_int(1), Dynamic::from_int(2)};
         EXPECT_TRUE(hash_equal(d, Dynamic::from_array(std::move(same))));
       }, 1},
      {"taken", [](Dynamic& d) { Array a = DynamicCasts::take<Array>(d); EXPECT_EQ(a.size(), 3u); }, 1},
      {"made constant", [](Dynamic& d) { d.set_access_mode(ValueAccess::Constant); EXPECT_EQ(d.as_array()[0].access(), ValueAccess::Constant); }, 1},
  };
  for (const Case& c : cases) {
    int fills = 0;
    int drops = 0;
    {
      Dynamic d = Dynamic::from_array_fill(std::make_unique<CountingFill>(3, &fills, &drops));
      ASSERT_NE(d.array_fill(), nullptr) << c.use;
      c.act(d);
      EXPECT_EQ(fills, c.fills) << c.use;
      EXPECT_EQ(d.array_fill() != nullptr, c.fills == 0 && d.tag() == DynamicTag::Array) << c.use;
    }
    EXPECT_EQ(fills, c.fills) << c.use;
    EXPECT_EQ(drops, 1) << c.use;
  }
}

TEST(DynamicTest, FloatTexts) {
  struct Case {
    double x;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {1.0, "1.0", "1.0"},
      {-0.0, "0.0", "-0.0"},
      {1e13, "1e13", "10000000000000.0"},
      {9999999827968.0, "9999999827968.0", "9999999827968.0"},
      {1e-13, "0.0000000000001", "1e-13"},
      {9e-14, "9e-14", "9e-14"},
      {1e15, "1e15", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_dynamic(Dynamic::from_float(c.x)), c.display) << c.x;
    EXPECT_EQ(debug_dynamic(Dynamic::from_float(c.x)), c.debug) << c.x;
  }
}

TEST(DynamicTest, DisplayAndDebugForms) {
  Array mixed;
  mixed.push_back(Dynamic::from_string("a"));
  mixed.push_back(Dynamic::from_int(1));
  Map map;
  map.emplace("b", Dynamic::from_char('x'));
  map.emplace("a", Dynamic::unit());
  FnPtr fn;
  fn.name = ImmutableString("f");
  fn.curry.push_back(Dynamic::from_int(2));
  FnPtr closure = FnPtr::script_ref(ImmutableString("anon$1"), 1, 7);
  closure.environ = std::make_shared<CapturedEnviron>();
  struct Case {
    Dynamic value;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Dynamic::unit(), "", "()"},
      {Dynamic::from_bool(true), "true", "true"},
      {Dynamic::from_string("a\"b"), "a\"b", "\"a\\\"b\""},
      {Dynamic::from_char('\n'), "\n", "'\\n'"},
      {Dynamic::from_int(-7), "-7", "-7"},
      {Dynamic::from_array(mixed), "[\"a\", 1]", "[\"a\", 1]"},
      {Dynamic::into_shared(Dynamic::from_array(mixed)), "[a, 1] (shared)", "[\"a\", 1] (shared)"},
      {Dynamic::from_map(map), "#{\"a\": (), \"b\": 'x'}", "#{\"a\": (), \"b\": 'x'}"},
      {Dynamic::from_blob({0, 1, 2, 3, 4, 5, 6, 7, 8}), "[0001020304050607 08]", "[0001020304050607 08]"},
      {Dynamic::from_fn_ptr(fn), "Fn(f)", "Fn(\"f\", 2)"},
      {Dynamic::from_fn_ptr(closure), "Fn(anon$1)", "Fn*+(\"anon$1\")"},
      {make_exclusive_range(1, std::numeric_limits<std::int64_t>::max()), "1..", "1.."},
      {make_inclusive_range(1, 5), "1..=5", "1..=5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_dynamic(c.value), c.display);
    EXPECT_EQ(debug_dynamic(c.value), c.debug);
  }
}

// A pointer's environment is shared by every copy; a pointer carrying one
// cannot be hashed (its meaning depends on the place that made it), and the
// "+" mark belongs to plain Debug only, not to the walk inside a shared value.
TEST(DynamicTest, FunctionPointerEnvironmentIsSharedByCopies) {
  FnPtr f = FnPtr::script_ref(ImmutableString("anon$0123456789abcdef"), 2, 99);
  f.closure = true;
  auto env = std::make_shared<CapturedEnviron>();
  env->imports.emplace_back(ImmutableString("m"), nullptr);
  f.environ = env;
  f.curry.push_back(Dynamic::from_int(1));
  const Dynamic a = Dynamic::from_fn_ptr(f);
  const Dynamic b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(b.as_fn_ptr().environ.get(), env.get());
  EXPECT_EQ(env.use_count(), 4);  // env, f, a and b
  EXPECT_TRUE(b.as_fn_ptr().is_anonymous());
  EXPECT_EQ(b.as_fn_ptr().fn_hash, 99U);
  EXPECT_FALSE(is_hashable(a));
  EXPECT_TRUE(is_hashable(Dynamic::from_fn_ptr(FnPtr::by_name(ImmutableString("f")))));
  EXPECT_EQ(debug_dynamic(a), "Fn*+(\"anon$0123456789abcdef\", 1)");
  EXPECT_EQ(debug_dynamic(Dynamic::into_shared(a)), "Fn*(\"anon$0123456789abcdef\", 1) (shared)");
}

// Map keys iterate in the order of their bytes, unsigned, a key before the
// keys it begins: the order of std::string comparison, also where keys
// share more than the head of bytes the map compares itself.
TEST(DynamicTest, MapKeysIterateInByteOrder) {
  const std::string head(16, 'k');
  std::vector<std::string> keys = {"",           "a",           "ab",          std::string("a\x80"),
                                   "a\x7f",      "b",           "B",           std::string("\xff"),
                                   head,         head + "a",    head + "b",    head + "ab",
                                   head + std::string("\xe9"), head.substr(1) + "a", head + "aaaaaaaaaaaaaaaaaaaaz",
                                   head + "aaaaaaaaaaaaaaaaaaaay", "10", "9", "100"};
  Map map;
  // Inserted from both ends, so the tree's descents meet every pair.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = i % 2 == 0 ? keys[i / 2] : keys[keys.size() - 1 - i / 2];
    map.emplace(std::string_view(k), Dynamic::from_int(static_cast<std::int64_t>(i)));
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::string> walked;
  for (const auto& [k, v] : map) walked.push_back(k.str());
  EXPECT_EQ(walked, sorted);
  for (const std::string& k : sorted) EXPECT_NE(map.find(std::string_view(k)), map.end()) << k;
  EXPECT_EQ(map.find(std::string_view(head + "aa")), map.end());
}

// A descent compares each stored key's first 8 bytes as a word before its
// bytes: every pair here, in both directions and in both storage forms of
// the stored key, must order as the bytes do. The cases sit where a word
// can mislead: zero bytes against a text that ends, lengths around 8,
// bytes above 0x7f, heads that tie (which the three-way tie_order
// orders).
TEST(DynamicTest, MapKeyProbesOrderAsTheBytes) {
  using namespace std::string_literals;
  const std::vector<std::string> keys = {
      ""s, "\0"s, "a"s, "a\0"s, "a\0\0\0\0\0\0\0"s, "a\0\0\0\0\0\0\0\0"s, "abcdefg"s, "abcdefgh"s, "abcdefgh\0"s,
      "abcdefghi"s, "abcdefgg\xff"s, "\x80"s, "\x7f"s, "\xff\xff\xff\xff\xff\xff\xff\xff"s,
      std::string(23, 'k'), std::string(24, 'k'), std::string(23, 'k') + "\x01", "kkkkkkkk"s, "10"s, "9"s};
  const MapKeyLess less;
  for (const std::string& a : keys) {
    // The heap form holding a short text: made long, then cut.
    base::SmallString cut(std::string(40, 'z'));
    cut.truncate(0);
    cut.append(a);
    for (const base::SmallString& stored : {base::SmallString(a), cut}) {
      for (const std::string& b : keys) {
        const auto probe = MapKeyLess::probe(std::string_view(b));
        EXPECT_EQ(less(stored, probe), a < b) << ::testing::PrintToString(a) << " " << ::testing::PrintToString(b);
        EXPECT_EQ(less(probe, stored), b < a) << ::testing::PrintToString(b) << " " << ::testing::PrintToString(a);
        if (stored.head_word() == probe.head) {
          EXPECT_EQ(MapKeyLess::tie_order(stored, probe), a < b ? -1 : b < a ? 1 : 0)
              << ::testing::PrintToString(a) << " " << ::testing::PrintToString(b);
        }
      }
    }
  }
}

TEST(DynamicTest, TypeNamesAndAccess) {
  struct Case {
    Dynamic value;
    const char* name;
  };
  const Case cases[] = {
      {Dynamic::unit(), "()"},
      {Dynamic::from_bool(false), "bool"},
      {Dynamic::from_string("s"), "string"},
      {Dynamic::from_char('c'), "char"},
      {Dynamic::from_int(1), "i64"},
      {Dynamic::from_float(1), "f64"},
      {Dynamic::from_array({}), "array"},
      {Dynamic::from_blob({}), "blob"},
      {Dynamic::from_map({}), "map"},
      {Dynamic::from_fn_ptr(FnPtr{}), "Fn"},
      {Dynamic::into_shared(Dynamic::from_string("s")), "string"},
      {Dynamic::into_shared(Dynamic::into_shared(Dynamic::from_int(1))), "i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.type_name(), c.name);

  Dynamic constant = Dynamic::from_array({Dynamic::from_map({{"k", Dynamic::from_int(1)}})});
  constant.set_access_mode(ValueAccess::Constant);
  EXPECT_EQ(constant.as_array()[0].as_map().at("k").access(), ValueAccess::Constant);
  const Dynamic copy = constant;
  EXPECT_EQ(copy.access(), ValueAccess::Writable);
}

TEST(DynamicTest, HashingSeparatesTypesAndSigns) {
  const auto hash = [](const Dynamic& v) {
    EngineHasher h;
    hash_dynamic(v, h);
    return h.finish();
  };
  EXPECT_NE(hash(Dynamic::from_int(1)), hash(Dynamic::from_float(1.0)));
  EXPECT_NE(hash(Dynamic::from_float(0.0)), hash(Dynamic::from_float(-0.0)));
  EXPECT_EQ(hash(Dynamic::into_shared(Dynamic::from_int(1))), hash(Dynamic::from_int(1)));
  EXPECT_EQ(hash(Dynamic::from_string("ab")), hash(Dynamic::from_string("ab")));
  EXPECT_NE(hash(Dynamic::from_string("ab")), hash(Dynamic::from_string("ba")));
  // Decimals hash as numbers (scale aside) and apart from integers.
  const auto dec = [](const char* t) { return Dynamic::from_decimal(*base::Decimal::parse(t)); };
  EXPECT_EQ(hash(dec("1.5")), hash(dec("1.500")));
  EXPECT_NE(hash(dec("1")), hash(Dynamic::from_int(1)));
  EXPECT_NE(hash(dec("1.5")), hash(dec("-1.5")));
  EXPECT_TRUE(is_hashable(dec("2")));
  EXPECT_EQ(display_dynamic(dec("-0.050")), "-0.050");
  EXPECT_EQ(debug_dynamic(dec("1.50")), "1.50");
  EXPECT_EQ(dec("1").type_name(), "decimal");
  const Dynamic copy = dec("7.25");  // a copy owns its own decimal
  EXPECT_EQ(Dynamic(copy).as_decimal().to_string(), "7.25");

  // A shared array holding a handle to itself prints and ends, and is not hashable.
  Dynamic cycle = Dynamic::into_shared(Dynamic::from_array({}));
  cycle.as_shared_mut().value.as_array_mut().push_back(cycle);
  EXPECT_EQ(display_dynamic(cycle), "[<shared>] (shared)");
  EXPECT_FALSE(is_hashable(cycle));
  cycle.as_shared_mut().value.as_array_mut().clear();  // break the cycle so the cell is freed
}

// Cells that hold each other's handles in every kind of value that can
// hold one (an array, a map, a function pointer's curried values, an array
// inside a map), some held from outside the cells and some borrowed: a
// collection frees exactly the cells that no outside handle or borrow
// reaches, leaves the values of the rest whole, and a later one with the
// outside handles gone frees the rest. Shapes drawn from seeds: chains,
// self-loops, cycles through several cells and cells reached twice.
TEST(DynamicTest, CollectingCyclesFreesExactlyWhatNoOutsideHandleReaches) {
  const std::size_t before = live_shared_cells_for_testing();
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 1 + rng() % 12;
    std::vector<std::vector<std::size_t>> edges(n);
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t out = rng() % 4;
      for (std::size_t k = 0; k < out; ++k) edges[c].push_back(rng() % n);
    }
    // Roots: held from outside (the handle kept), borrowed (held only by
    // cells: a borrowed cell holds itself, so that counting alone never
    // frees it), or neither.
    std::vector<unsigned> root(n);
    for (std::size_t c = 0; c < n; ++c) {
      root[c] = rng() % 5;
      if (root[c] == 1) edges[c].push_back(c);
    }
    std::vector<Dynamic> cells;
    for (std::size_t c = 0; c < n; ++c) cells.push_back(Dynamic::into_shared(Dynamic()));
    for (std::size_t c = 0; c < n; ++c) {
      std::vector<Dynamic> handles;
      for (std::size_t to : edges[c]) handles.push_back(cells[to]);
      Dynamic value;
      switch ((seed + c) % 4) {
        case 0: value = Dynamic::from_array(Array(handles.begin(), handles.end())); break;
        case 1:
        case 3: {
          Map m;
          for (std::size_t k = 0; k < handles.size(); ++k) m.try_emplace(base::SmallString(std::to_string(k)), handles[k]);
          value = Dynamic::from_map(std::move(m));
          if ((seed + c) % 4 == 3) {
            Map outer;
            outer.try_emplace(base::SmallString("in"), std::move(value));
            value = Dynamic::from_map(std::move(outer));
          }
          break;
        }
        default: {
          FnPtr f = FnPtr::by_name(ImmutableString("f"));
          f.curry.assign(handles.begin(), handles.end());
          value = Dynamic::from_fn_ptr(std::move(f));
        }
      }
      cells[c].as_shared_mut().value = std::move(value);
    }
    std::vector<Dynamic> outside;
    std::vector<SharedCell*> borrowed;
    std::vector<bool> reached(n, false);
    std::vector<std::size_t> todo;
    for (std::size_t c = 0; c < n; ++c) {
      if (root[c] == 0) outside.push_back(cells[c]);
      if (root[c] == 1) {
        borrowed.push_back(&cells[c].as_shared_mut());
        borrowed.back()->borrow = 1;
      }
      if (root[c] <= 1) {
        reached[c] = true;
        todo.push_back(c);
      }
    }
    while (!todo.empty()) {
      const std::size_t c = todo.back();
      todo.pop_back();
      for (std::size_t to : edges[c]) {
        if (!reached[to]) {
          reached[to] = true;
          todo.push_back(to);
        }
      }
    }
    const auto live = static_cast<std::size_t>(std::ranges::count(reached, true));
    std::vector<const SharedCell*> kept;
    for (std::size_t c = 0; c < n; ++c) {
      if (reached[c]) kept.push_back(&cells[c].as_shared());
    }
    std::vector<std::size_t> kept_edges;
    for (std::size_t c = 0; c < n; ++c) {
      if (reached[c]) kept_edges.push_back(edges[c].size());
    }
    // Dropping the handles frees what counting alone can; what is left
    // beyond the reached cells is held only by cycles.
    cells.clear();
    const std::size_t counted = live_shared_cells_for_testing() - before;
    ASSERT_GE(counted, live) << "seed " << seed;
    EXPECT_EQ(collect_shared_cycles(), counted - live) << "seed " << seed;
    EXPECT_EQ(live_shared_cells_for_testing(), before + live) << "seed " << seed;
    // What lives keeps its value: each kept cell still holds its handles.
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const Dynamic& v = kept[k]->value;
      const std::size_t held = v.tag() == DynamicTag::Array ? v.as_array().size()
                               : v.tag() == DynamicTag::FnPtr
                                   ? v.as_fn_ptr().curry.size()
                                   : (v.as_map().size() == 1 && v.as_map().begin()->first.view() == "in"
                                          ? v.as_map().begin()->second.as_map().size()
                                          : v.as_map().size());
      EXPECT_EQ(held, kept_edges[k]) << "seed " << seed;
    }
    EXPECT_EQ(collect_shared_cycles(), 0u) << "seed " << seed;
    outside.clear();
    for (SharedCell* c : borrowed) c->borrow = 0;
    collect_shared_cycles();
    EXPECT_EQ(live_shared_cells_for_testing(), before) << "seed " << seed;
  }
}

TEST(DynamicTest, SharedStringsCopyOnWrite) {
  ImmutableString a("shared text");
  ImmutableString b = a;
  EXPECT_TRUE(a.same_cell(b));
  b.make_mut().push_back('!');
  EXPECT_EQ(a.view(), "shared text");
  EXPECT_EQ(b.view(), "shared text!");
  EXPECT_FALSE(a.same_cell(b));
}

// Texts up to 23 bytes live inside the string's cell; longer ones in a
// buffer of their own. Both read back unchanged, and copy-on-write keeps
// the other holder's text when the written copy crosses into the heap.
TEST(DynamicTest, SharedStringsKeep23BytesInline) {
  const std::string t23(23, 'a');
  const std::string t24(24, 'b');
  EXPECT_TRUE(ImmutableString("").text_inline());
  EXPECT_TRUE(ImmutableString("").empty());
  EXPECT_TRUE(ImmutableString(t23).text_inline());
  EXPECT_FALSE(ImmutableString(t24).text_inline());
  EXPECT_EQ(ImmutableString(t23).view(), t23);
  EXPECT_EQ(ImmutableString(t24).view(), t24);
  std::string owned = t24;
  const ImmutableString taken(std::move(owned));
  EXPECT_EQ(taken.view(), t24);
  ImmutableString a(t23);
  ImmutableString b = a;
  b.make_mut().push_back('!');
  EXPECT_EQ(a.view(), t23);
  EXPECT_EQ(b.view(), t23 + "!");
  EXPECT_FALSE(b.text_inline());
}

// Values nest as deep as a script builds them (one level per loop turn, up
// to max_array_size and beyond through maps and curried pointers). Under
// the sanitizers one C++ frame per level overflows the stack long before
// 200,000 levels, so these only pass when destruction, copying and marking
// keep their own stacks.
enum class Wrap { Array, Map, FnPtr, Shared, Mixed };

Dynamic nest(Wrap wrap, int levels) {
  Dynamic v = Dynamic::from_int(7);
  for (int i = 0; i < levels; ++i) {
    switch (wrap == Wrap::Mixed ? static_cast<Wrap>(i % 4) : wrap) {
      case Wrap::Array: {
        Array a;
        a.push_back(Dynamic::from_int(i));
        a.push_back(std::move(v));
        v = Dynamic::from_array(std::move(a));
        break;
      }
      case Wrap::Map: {
        Map m;
        m.emplace("a", Dynamic::from_string("s"));
        m.emplace("k", std::move(v));
        v = Dynamic::from_map(std::move(m));
        break;
      }
      case Wrap::FnPtr: {
        FnPtr f = FnPtr::by_name(ImmutableString("f"));
        f.curry.push_back(std::move(v));
        v = Dynamic::from_fn_ptr(std::move(f));
        break;
      }
      case Wrap::Shared:
      case Wrap::Mixed: v = Dynamic::into_shared(std::move(v)); break;
    }
  }
  return v;
}

// The one nested value a level of nest() holds, or null at the bottom.
const Dynamic* inner(const Dynamic& v) {
  switch (v.tag()) {
    case DynamicTag::Array: return &v.as_array().back();
    case DynamicTag::Map: return &v.as_map().at("k");
    case DynamicTag::FnPtr: return &v.as_fn_ptr().curry.back();
    case DynamicTag::Shared: return &v.as_shared().value;
    default: return nullptr;
  }
}

const Dynamic& bottom(const Dynamic& v, int* levels = nullptr) {
  const Dynamic* p = &v;
  int n = 0;
  while (const Dynamic* next = inner(*p)) {
    p = next;
    ++n;
  }
  if (levels != nullptr) *levels = n;
  return *p;
}

TEST(DynamicTest, DeepValuesAreCopiedAndDestroyedWithoutRecursion) {
  constexpr int kLevels = 200000;
  for (const Wrap wrap : {Wrap::Array, Wrap::Map, Wrap::FnPtr, Wrap::Shared, Wrap::Mixed}) {
    SCOPED_TRACE(static_cast<int>(wrap));
    Dynamic original = nest(wrap, kLevels);
    Dynamic copy = original;
    int levels = 0;
    EXPECT_EQ(bottom(copy, &levels).as_int(), 7);
    EXPECT_EQ(levels, kLevels);
    if (wrap != Wrap::Shared && wrap != Wrap::Mixed) {
      // Not shared anywhere: the copy owns every level.
      const_cast<Dynamic&>(bottom(copy)) = Dynamic::from_int(8);
      EXPECT_EQ(bottom(original).as_int(), 7);
    }
    Dynamic assigned;
    assigned = copy;
    EXPECT_EQ(bottom(assigned).as_int(), wrap == Wrap::Shared || wrap == Wrap::Mixed ? 7 : 8);
  }  // three deep values die here
}

TEST(DynamicTest, DeepValuesTakeAccessModesWithoutRecursion) {
  for (const Wrap wrap : {Wrap::Array, Wrap::Map}) {
    Dynamic v = nest(wrap, 200000);
    v.set_access_mode(ValueAccess::Constant);
    EXPECT_EQ(bottom(v).access(), ValueAccess::Constant);
    const Dynamic copy = v;
    EXPECT_EQ(bottom(copy).access(), ValueAccess::Writable);  // a copy is writable at every level
  }
  // A shared handle takes the mode; the value in its cell keeps its own.
  Dynamic shared = Dynamic::from_array({Dynamic::into_shared(Dynamic::from_array({Dynamic::from_int(1)}))});
  shared.set_access_mode(ValueAccess::Constant);
  EXPECT_EQ(shared.as_array()[0].access(), ValueAccess::Constant);
  EXPECT_EQ(shared.as_array()[0].as_shared().value.as_array()[0].access(), ValueAccess::Writable);
}

// The level-by-level copy puts every value back in its own slot: element
// order, map keys, curried values, script tags and the fields of a pointer.
TEST(DynamicTest, CopiesKeepTheShapeOfTheValue) {
  FnPtr f = FnPtr::script_ref(ImmutableString("g"), 3, 42);
  f.curry.push_back(Dynamic::from_array({Dynamic::from_int(1), Dynamic::from_array({})}));
  f.curry.push_back(Dynamic::from_string("c"));
  Dynamic tagged = Dynamic::from_map({{"z", Dynamic::from_int(2)}});
  tagged.set_user_tag(-5);
  Map m;
  m.emplace("b", Dynamic::from_fn_ptr(std::move(f)));
  m.emplace("a", std::move(tagged));
  m.emplace("c", Dynamic::into_shared(Dynamic::from_array({Dynamic::from_float(1.5)})));
  const Dynamic original =
      Dynamic::from_array({Dynamic::from_map(std::move(m)), Dynamic::from_char('x'), Dynamic::from_array({})});
  const Dynamic copy = original;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(debug_dynamic(copy), debug_dynamic(original));
  EXPECT_EQ(debug_dynamic(copy),
            "[#{\"a\": #{\"z\": 2}, \"b\": Fn*(\"g\", [1, []], \"c\"), \"c\": [1.5] (shared)}, 'x', []]");
  const Map& cm = copy.as_array()[0].as_map();
  EXPECT_EQ(cm.at("a").user_tag(), -5);
  EXPECT_EQ(cm.at("b").as_fn_ptr().arity, 3U);
  EXPECT_EQ(cm.at("b").as_fn_ptr().fn_hash, 42U);
  EXPECT_EQ(&cm.at("c").as_shared(), &original.as_array()[0].as_map().at("c").as_shared());
}

// An array's buffer moves by its bytes when it grows; values that own
// memory must arrive whole, and a value taken from the array itself must be
// read before the buffer moves (the sanitizers see a read of the old one).
TEST(DynamicTest, ArraysGrowKeepingOwnedValuesAndTakeTheirOwnElements) {
  const auto text = [](std::size_t i) { return "element number " + std::to_string(i) + " of a long array"; };
  const auto texts = [](const Array& a) {
    std::vector<std::string> out;
    for (const Dynamic& v : a) out.push_back(v.as_string().str());
    return out;
  };
  Array a;
  for (std::size_t i = 0; i < 1000; ++i) a.push_back(Dynamic::from_string(text(i)));
  ASSERT_EQ(a.size(), 1000U);
  EXPECT_EQ(a[999].as_string().str(), text(999));

  a.shrink_to_fit();
  a.push_back(a[0]);  // the buffer is full: it moves under the argument
  EXPECT_EQ(a.back().as_string().str(), text(0));
  a.shrink_to_fit();
  a.insert(a.begin() + 1, a.begin() + 2, a.begin() + 4);
  a.shrink_to_fit();
  a.insert(a.begin(), 2, a[5]);
  a.shrink_to_fit();
  a.resize(a.size() + 2, a[0]);
  std::vector<std::string> got = texts(a);
  ASSERT_EQ(got.size(), 1007U);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7),
            (std::vector<std::string>{text(3), text(3), text(0), text(2), text(3), text(1), text(2)}));
  EXPECT_EQ(got[1004], text(0));
  EXPECT_EQ(got[1005], text(3));

  a.erase(a.begin() + 1, a.end() - 1);
  EXPECT_EQ(texts(a), (std::vector<std::string>{text(3), text(3)}));
  Array copy = a;
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(texts(copy), (std::vector<std::string>{text(3), text(3)}));
}

TEST(DynamicTest, Unsharing) {
  // The only holder takes the value out of the cell without copying it.
  Dynamic sole = Dynamic::into_shared(Dynamic::from_array({Dynamic::from_int(1)}));
  const Array* items = &sole.as_shared().value.as_array();
  Dynamic taken = flatten_dynamic(std::move(sole));
  ASSERT_EQ(taken.tag(), DynamicTag::Array);
  EXPECT_EQ(&taken.as_array(), items);

  // With two holders the result is an independent copy; the cell stays.
  const Dynamic other = Dynamic::into_shared(Dynamic::into_shared(Dynamic::from_string("s")));
  Dynamic second = other;
  Dynamic copy = flatten_dynamic(std::move(second));
  ASSERT_EQ(copy.tag(), DynamicTag::Str);  // through both cells
  EXPECT_EQ(other.as_shared().holders, 1U);
  EXPECT_EQ(other.as_shared().value.as_shared().value.as_string().view(), "s");

  // A cell a writer holds is left shared.
  Dynamic written = Dynamic::into_shared(Dynamic::from_int(5));
  Dynamic handle = written;
  const_cast<SharedCell&>(written.as_shared()).borrow = -1;
  Dynamic still = flatten_dynamic(std::move(handle));
  EXPECT_EQ(still.tag(), DynamicTag::Shared);
  const_cast<SharedCell&>(written.as_shared()).borrow = 0;
  EXPECT_EQ(flatten_dynamic(Dynamic::from_int(3)).as_int(), 3);
}

TEST(DynamicTest, ReadingStringsInPlace) {
  EXPECT_EQ(read_as_string(Dynamic::from_string("abc"))->text(), "abc");
  EXPECT_EQ(read_as_string(Dynamic::from_int(1)).error(), "i64");
  EXPECT_TRUE(read_as_string(Dynamic::from_string(""))->empty());

  const Dynamic shared = Dynamic::into_shared(Dynamic::into_shared(Dynamic::from_string("in")));
  const SharedCell& outer = shared.as_shared();
  const SharedCell& inner = outer.value.as_shared();
  {
    auto read = read_as_string(shared);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text(), "in");
    EXPECT_EQ(outer.borrow, 1);  // a writer cannot enter while the text is read
    EXPECT_EQ(inner.borrow, 1);
  }
  EXPECT_EQ(outer.borrow, 0);
  EXPECT_EQ(inner.borrow, 0);

  const_cast<SharedCell&>(outer).borrow = -1;
  EXPECT_EQ(read_as_string(shared).error(), "string");  // no reader admitted: its type name
  const_cast<SharedCell&>(outer).borrow = 0;
}

}  // namespace
}  // namespace knotwarden::engine
