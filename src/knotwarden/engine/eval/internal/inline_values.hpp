// A call's argument values made in place in the caller's frame, for a
// method call the run makes from a site or a register program. Private to
// eval/; relies on the engine's values.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/internal/run_support.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine::internal {

// A method call's argument values made in place (as many as a program's
// registers hold).
class InlineValues {
 public:
  InlineValues() = default;
  InlineValues(const InlineValues&) = delete;
  InlineValues& operator=(const InlineValues&) = delete;
  ~InlineValues() {
    for (std::size_t i = 0; i < n_; ++i) at(i)->~Dynamic();
  }
  // A few in the frame (a site candidate's three at most, most
  // Methods'), more on the heap.
  void add(Dynamic v) {
    if (n_ == kRoom) [[unlikely]] {
      more_.push_back(std::move(v));
      return;
    }
    ::new (at(n_++)) Dynamic(std::move(v));
  }
  std::span<Dynamic> span() {
    if (!more_.empty()) [[unlikely]] return spilled();
    return {at(0), n_};
  }

 private:
  Dynamic* at(std::size_t i) { return std::launder(reinterpret_cast<Dynamic*>(storage_ + i * sizeof(Dynamic))); }
  // Past the room, all of them in one heap run: made at the first span()
  // and kept, so that a later span() moves nothing and the one before
  // stays good.
  KW_COLD std::span<Dynamic> spilled() {
    if (n_ == 0) return more_;
    std::vector<Dynamic> all;
    all.reserve(n_ + more_.size());
    for (std::size_t i = 0; i < n_; ++i) all.push_back(std::move(*at(i)));
    for (Dynamic& v : more_) all.push_back(std::move(v));
    more_ = std::move(all);
    for (std::size_t i = 0; i < n_; ++i) at(i)->~Dynamic();
    n_ = 0;
    return more_;
  }
  static constexpr std::size_t kRoom = 8;
  alignas(Dynamic) std::byte storage_[kRoom * sizeof(Dynamic)];
  std::size_t n_ = 0;
  std::vector<Dynamic> more_;
};

}  // namespace knotwarden::engine::internal
