// NamePlaces: the newest place of each name on a stack of named entries
// (the parser's variables, the optimizer's known names), so that finding
// the newest entry of a name costs the same however many entries the stack
// holds. A script of 10^5 declarations would otherwise search the whole
// stack at each declaration or read.
//
// The stack itself belongs to the caller: each of its entries keeps the
// place its name had before it (what `set_newest` returns), which comes
// back when the entry goes. A name keeps its record once it has been seen,
// with no place while it is out of scope: a scope's names come back at the
// next pass of a loop or the next block, and the index never shifts
// positions on the way out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/hash_index.hpp"
#include "knotwarden/base/word_hash.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {

class NamePlaces {
 public:
  // Places are 32 bits: four billion entries are far beyond any memory a
  // script could have.
  static constexpr std::uint32_t kNoPlace = 0xFFFFFFFF;

  // The record of the name, made on its first sighting; a caller that has
  // the hash already passes it, so the name is hashed once.
  std::uint32_t record_of(const ImmutableString& name) { return record_of(name, base::word_hash(name.view())); }
  std::uint32_t record_of(const ImmutableString& name, std::uint64_t hash) {
    if (const auto at = find(name.view(), hash)) return *at;
    return add_record(name, hash);
  }
  std::optional<std::uint32_t> find(std::string_view name, std::uint64_t hash) const {
    return index_.find(hash, [&](std::uint32_t at) { return records_[at].name.view() == name; });
  }
  // A record for a name `find` did not find: a caller that looks the text
  // up first makes the name's string only for its first sighting.
  std::uint32_t add(const ImmutableString& name, std::uint64_t hash) { return add_record(name, hash); }
  // The name a record was made for.
  const ImmutableString& name(std::uint32_t record) const { return records_[record].name; }
  // Room for `n` names in all, for a caller that can tell how many are
  // coming: each regrowth of a large index writes every name into a table
  // bigger than the cache, a miss apiece.
  // The reserved index is kept little more than half full: most look-ups
  // of a long script's names are of names not seen yet, and a miss probes
  // up to an empty slot, which near the index's 7/8 load takes dozens of
  // probes.
  void reserve(std::size_t n) {
    if (n * 8 < index_.capacity() * 5) return;
    rebuild(n * 8 / 5 + 1);
    records_.reserve(n);
  }
  std::size_t size() const { return records_.size(); }
  // A caller asks for the name's place in the index a little before it
  // looks the name up.
  void prefetch(std::uint64_t hash) const { index_.prefetch(hash); }

  std::uint32_t newest(std::uint32_t record) const { return records_[record].newest; }
  // The newest place of the name, or kNoPlace.
  std::uint32_t newest(std::string_view name) const {
    const auto at = find(name, base::word_hash(name));
    return at ? records_[*at].newest : kNoPlace;
  }
  // Makes `place` the record's newest and returns the place it had.
  std::uint32_t set_newest(std::uint32_t record, std::uint32_t place) {
    return std::exchange(records_[record].newest, place);
  }

 private:
  // The hash is computed again when the index grows, rather than kept.
  struct Record {
    ImmutableString name;
    std::uint32_t newest = kNoPlace;
  };

  [[gnu::noinline]] std::uint32_t add_record(const ImmutableString& name, std::uint64_t hash) {
    if (records_.size() >= index_.capacity()) rebuild(std::max<std::size_t>(16, records_.size() * 2));
    const auto at = static_cast<std::uint32_t>(records_.size());
    records_.push_back(Record{name, kNoPlace});
    index_.insert(hash, at);
    return at;
  }
  // An index with room for `cap` records at 7/8 load. Out of line, so that
  // adding a record keeps a small frame: under the sanitizers each call
  // clears its whole frame's shadow.
  [[gnu::noinline]] void rebuild(std::size_t cap) {
    index_.reset(cap);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      index_.insert(base::word_hash(records_[i].name.view()), static_cast<std::uint32_t>(i));
    }
  }

  std::vector<Record> records_;
  base::HashIndex index_;
};

}  // namespace knotwarden::engine
