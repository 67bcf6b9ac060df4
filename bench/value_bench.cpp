// Plain values: hashing, equality, ordering, PropertyMap insert and lookup,
// compressed-string round trips.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

// Keys, Record and Prose build their data from counters alone, so every run of a benchmark sees
// the same input. The cases prepare their operands before the timed loop and pass each result to
// DoNotOptimize, which keeps the call from being removed. Where a case changes a map, it either
// builds a new one in each iteration or puts the old one back as it was, so that iterations do
// equal work.
std::vector<ShortString> Keys(int n) {
  std::vector<ShortString> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back("property_" + std::to_string(i));
  return keys;
}

// Fields alternate between integers and strings: Record(4) is key0: 0, key1: "value 1", key2: 2,
// key3: "value 3". Record(16) thus holds eight of each.
Value Record(int n) {
  PropertyMap m;
  for (int i = 0; i < n; ++i) {
    m.insert(ShortString("key" + std::to_string(i)),
             i % 2 == 0 ? Value::integer(i) : Value::string("value " + std::to_string(i)));
  }
  return Value::object(std::move(m));
}

// Returns exactly n bytes of repetitive text. Each sentence ends in the length reached before it,
// so the repeats are not identical: the first adds 44 characters and "0" for a length of 45, the
// second ends in "45" and brings it to 91. A shorter text is always a prefix of a longer one.
std::string Prose(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size());
  // The loop stops at or past n, so the last sentence is cut to fit.
  s.resize(n);
  return s;
}

// ---- Hashing ---------------------------------------------------------------

void BM_HashInt(benchmark::State& state) {
  const Value v = Value::integer(123456789);
  for (auto _ : state) benchmark::DoNotOptimize(value_hash(v));
}
BENCHMARK(BM_HashInt);

void BM_HashShortString(benchmark::State& state) {
  const Value v = Value::string("marko");
  for (auto _ : state) benchmark::DoNotOptimize(value_hash(v));
}
BENCHMARK(BM_HashShortString);

void BM_HashObject(benchmark::State& state) {
  const Value v = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(value_hash(v));
}
BENCHMARK(BM_HashObject)->Arg(4)->Arg(16);

void BM_HashCompressed(benchmark::State& state) {
  // The dereference needs compress_text to have produced a record for this text.
  const Value v = Value::compressed(*compress_text(CompressionSettings{1, nullptr}, Prose(4096)));
  for (auto _ : state) benchmark::DoNotOptimize(value_hash(v));
  // Counts the bytes of the plain text, not those of the compressed record.
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_HashCompressed);

// ---- Equality and ordering ---------------------------------------------------

void BM_EqualObjects(benchmark::State& state) {
  const Value a = Record(static_cast<int>(state.range(0)));
  // Equal operands give the comparison no mismatch to stop at, so every field has to be compared.
  const Value b = clone_value(a);
  for (auto _ : state) benchmark::DoNotOptimize(value_eq(a, b));
}
BENCHMARK(BM_EqualObjects)->Arg(4)->Arg(16);

void BM_EqualMixedNumbers(benchmark::State& state) {
  const Value a = Value::float64(1.0);
  const Value b = Value::float64(-0.0);
  for (auto _ : state) benchmark::DoNotOptimize(value_eq(a, b));
}
BENCHMARK(BM_EqualMixedNumbers);

void BM_TotalOrderStrings(benchmark::State& state) {
  const Value a = Value::string("alpha-beta-gamma");
  // The strings share the 11 characters "alpha-beta-" and differ at the next one, 'g' against 'd'.
  const Value b = Value::string("alpha-beta-delta");
  for (auto _ : state) benchmark::DoNotOptimize(total_order_values(a, b));
}
BENCHMARK(BM_TotalOrderStrings);

void BM_TotalOrderIntFloat(benchmark::State& state) {
  const Value a = Value::integer(42);
  // The whole parts are equal, so only the fraction decides the order.
  const Value b = Value::float64(42.5);
  for (auto _ : state) benchmark::DoNotOptimize(total_order_values(a, b));
}
BENCHMARK(BM_TotalOrderIntFloat);

void BM_CompareValuesLists(benchmark::State& state) {
  ValueList x, y;
  for (int i = 0; i < 16; ++i) {
    x.push_back(Value::integer(i));
    y.push_back(Value::integer(i));
  }
  // The lists now differ only in their last element, 15 against 99, so the order is settled after
  // 15 equal pairs.
  y.back() = Value::integer(99);
  const Value a = Value::list(std::move(x));
  const Value b = Value::list(std::move(y));
  for (auto _ : state) benchmark::DoNotOptimize(total_order_values(a, b));
}
BENCHMARK(BM_CompareValuesLists);

// ---- PropertyMap -------------------------------------------------------------

void BM_PropertyMapInsert(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PropertyMap m;
    for (const auto& k : keys) m.insert(k, Value::integer(1));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Runs the sizes 1, 2, 4, 8, 16, 32 and 64, as the presized case does, so the two can be compared
// size by size.
BENCHMARK(BM_PropertyMapInsert)->RangeMultiplier(2)->Range(1, 64);

void BM_PropertyMapInsertPresized(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The map is told the final number of keys before the first insert; the rest of the loop
    // matches BM_PropertyMapInsert.
    PropertyMap m = new_object_map(keys.size());
    for (const auto& k : keys) m.insert(k, Value::integer(1));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PropertyMapInsertPresized)->RangeMultiplier(2)->Range(1, 64);

void BM_PropertyMapLookup(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  PropertyMap m;
  for (const auto& k : keys) m.insert(k, Value::integer(1));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i].view()));
    // Lookups go through the keys in turn, so every position in the map is hit equally. The size
    // must be at least 1, as keys[0] is read before the first wrap.
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_PropertyMapLookup)->RangeMultiplier(2)->Range(1, 64);

// Every key removed from the front, then put back at the front in reverse
// (as a rollback does): per key, flat in the map's size.
void BM_PropertyMapEraseFrontAndRestore(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  PropertyMap m;
  for (const auto& k : keys) m.insert(k, Value::integer(1));
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(m.erase(k.view()));
    // Going backwards with each insert at position 0 restores the original order: after a, b, c
    // are erased, inserting c, then b, then a gives a, b, c again. The next iteration therefore
    // erases from the front once more.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) m.insert_at(0, *it, Value::integer(1));
  }
  // An item is one key, erased and put back.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PropertyMapEraseFrontAndRestore)->Arg(1'000)->Arg(10'000)->Arg(100'000);

void BM_PropertyMapLookupMiss(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  PropertyMap m;
  for (const auto& k : keys) m.insert(k, Value::integer(1));
  // Every stored key starts with "property_", so this one is never found.
  for (auto _ : state) benchmark::DoNotOptimize(m.find("absent_key"));
}
BENCHMARK(BM_PropertyMapLookupMiss)->RangeMultiplier(2)->Range(1, 64);

void BM_ValueMapLookup(benchmark::State& state) {
  ValueMap m;
  std::vector<Value> keys;
  // Keys are the distinct multiples of seven: 0, 7, 14 and so on.
  for (int i = 0; i < state.range(0); ++i) keys.push_back(Value::integer(i * 7));
  for (const auto& k : keys) m.insert(k, Value::boolean(true));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_ValueMapLookup)->Arg(8)->Arg(64);

void BM_CloneRecord(benchmark::State& state) {
  const Value v = Record(16);
  for (auto _ : state) benchmark::DoNotOptimize(clone_value(v));
}
BENCHMARK(BM_CloneRecord);

// ---- Compression ---------------------------------------------------------------

void BM_CompressText(benchmark::State& state) {
  const std::string text = Prose(static_cast<std::size_t>(state.range(0)));
  const CompressionSettings rule{256, nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(compress_text(rule, text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompressText)->Arg(512)->Arg(4096)->Arg(65536);

void BM_DecompressText(benchmark::State& state) {
  // Compressed once before the loop, so only the decompression is timed; the loop dereferences the
  // result and needs it to hold a record.
  const auto rec = compress_text(CompressionSettings{256, nullptr},
                                 Prose(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(decompress_property_text(*rec));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecompressText)->Arg(512)->Arg(4096)->Arg(65536);

void BM_CompressRoundTripWithDictionary(benchmark::State& state) {
  const std::string sample = Prose(8192);
  auto dict = std::make_shared<const CompressionDictionary>(sample.begin(), sample.end());
  const CompressionSettings rule{256, dict};
  // This text equals the first 2048 bytes of the sample, so all of it also occurs in the
  // dictionary.
  const std::string text = Prose(2048);
  for (auto _ : state) {
    auto rec = compress_text(rule, text);
    benchmark::DoNotOptimize(decompress_property_text(*rec));
  }
  state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_CompressRoundTripWithDictionary);

void BM_ClonePlainValueNoCompressed(benchmark::State& state) {
  // The same record as in BM_CloneRecord, with integers and plain strings only, so the two ways of
  // cloning can be compared.
  const Value v = Record(16);
  for (auto _ : state) benchmark::DoNotOptimize(clone_plain_value(v));
}
BENCHMARK(BM_ClonePlainValueNoCompressed);

}  // namespace
}  // namespace knotwarden::value
