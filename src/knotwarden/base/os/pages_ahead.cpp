#include "knotwarden/base/os/pages_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>

#include "knotwarden/base/os/huge_pages.hpp"
#include "knotwarden/base/os/helper_threads.hpp"

namespace knotwarden::base::os {

// The range and the stop flag that the helper reads; the offer last, so
// that the helper is waited for before the rest goes.
struct PagesAhead::State {
  std::atomic<bool> stop{false};
  // The next step not yet taken by a helper: the helpers that joined take
  // the steps in order, so that the range's front is backed first.
  std::atomic<std::size_t> next{0};
  char* at = nullptr;
  std::size_t bytes = 0;
  std::optional<HelperOffer> offer;

  void back_pages() noexcept {
    // Steps of a huge page, so that a stop waits for little.
    constexpr std::size_t kStep = std::size_t{2} << 20;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t done = next.fetch_add(kStep, std::memory_order_relaxed);
      if (done >= bytes) return;
      populate_pages(at + done, std::min(kStep, bytes - done));
    }
  }
};

PagesAhead::PagesAhead(void* data, std::size_t bytes, std::size_t helpers) {
  constexpr std::size_t kWorthAThread = std::size_t{16} << 20;
  if (data == nullptr || bytes < kWorthAThread) return;
  try {
    auto state = std::make_unique<State>();
    state->at = static_cast<char*>(data);
    state->bytes = bytes;
    // On a kept helper: a load makes one of these for every block of its
    // tables. With none free the filler takes the faults itself.
    state->offer.emplace(
        HelperTask{[](void* s, std::size_t) noexcept { static_cast<State*>(s)->back_pages(); }, state.get()},
        std::max<std::size_t>(helpers, 1));
    state_ = std::move(state);
  } catch (...) {
    // The filler takes the faults itself.
  }
}

PagesAhead::PagesAhead() = default;

PagesAhead::~PagesAhead() { reset(); }

PagesAhead::PagesAhead(PagesAhead&&) noexcept = default;

PagesAhead& PagesAhead::operator=(PagesAhead&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PagesAhead::reset() {
  if (!state_) return;
  state_->stop.store(true, std::memory_order_relaxed);
  state_->offer.reset();
  state_.reset();
}

}  // namespace knotwarden::base::os
