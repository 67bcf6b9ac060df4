#include "knotwarden/base/os/pages_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "knotwarden/base/os/huge_pages.hpp"
#include "knotwarden/base/os/native_thread.hpp"

namespace knotwarden::base::os {

struct PagesAhead::State {
  std::atomic<bool> stop{false};
  std::thread thread;
};

PagesAhead::PagesAhead(void* data, std::size_t bytes) {
  constexpr std::size_t kWorthAThread = std::size_t{16} << 20;
  if (data == nullptr || bytes < kWorthAThread) return;
  try {
    auto state = std::make_unique<State>();
    State* const s = state.get();
    const ProcessSignalsBlocked inherited;
    s->thread = std::thread([s, at = static_cast<char*>(data), bytes] {
      // Steps of a huge page, so that a stop waits for little.
      constexpr std::size_t kStep = std::size_t{2} << 20;
      for (std::size_t done = 0; done < bytes && !s->stop.load(std::memory_order_relaxed); done += kStep) {
        populate_pages(at + done, std::min(kStep, bytes - done));
      }
    });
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
  state_->thread.join();
  state_.reset();
}

}  // namespace knotwarden::base::os
