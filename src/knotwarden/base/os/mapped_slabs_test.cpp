#include "knotwarden/base/os/mapped_slabs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace knotwarden::base::os {
namespace {

struct Block {
  unsigned char* data;
  std::size_t size;
  unsigned char seed;
};

unsigned char byte_at(const Block& b, std::size_t i) { return static_cast<unsigned char>(b.seed + i * 7); }

// Sizes from their boundaries: every size up to 64, each power of two up to
// past the largest carved block and its neighbours, then sizes drawn at random.
std::vector<std::size_t> generated_sizes(std::uint32_t seed) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 64; ++n) sizes.push_back(n);
  for (std::size_t p = 128; p <= 2 * MappedSlabs::kLargestCarved; p *= 2) {
    for (const std::size_t n : {p - 1, p, p + 1}) sizes.push_back(n);
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> any(1, MappedSlabs::kLargestCarved + 4096);
  for (int i = 0; i < 400; ++i) sizes.push_back(any(rng));
  return sizes;
}

// Filled on the threads that allocate them, checked and freed in another
// order on another thread: every block keeps its bytes and its alignment,
// and once all are freed and their threads ended no slab stays mapped.
TEST(MappedSlabs, BlocksOfEverySizeKeepTheirBytesWhereverTheyAreFreed) {
  const std::size_t before = MappedSlabs::slabs_mapped();
  constexpr int kThreads = 4;
  std::vector<std::vector<Block>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      unsigned char seed = static_cast<unsigned char>(t * 31);
      for (const std::size_t size : generated_sizes(static_cast<std::uint32_t>(t))) {
        Block b{static_cast<unsigned char*>(MappedSlabs::allocate(size)), size, seed++};
        for (std::size_t i = 0; i < size; ++i) b.data[i] = byte_at(b, i);
        made[t].push_back(b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<Block> all;
  for (const auto& m : made) all.insert(all.end(), m.begin(), m.end());
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  for (const Block& b : all) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 16, 0u) << b.size;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < b.size; ++i) wrong += b.data[i] != byte_at(b, i) ? 1 : 0;
    EXPECT_EQ(wrong, 0u) << "block of " << b.size << " bytes";
    MappedSlabs::deallocate(b.data, b.size);
  }
  EXPECT_EQ(MappedSlabs::slabs_mapped(), before);
}

// A slab goes back as soon as its thread carves from another and its last
// block is freed, while the thread goes on; blocks past the largest carved
// size take no slab.
TEST(MappedSlabs, ASlabGoesBackWithItsLastBlock) {
  const std::size_t before = MappedSlabs::slabs_mapped();
  constexpr std::size_t kSize = MappedSlabs::kLargestCarved;
  // Each block with its 16-byte head, after the slab's own 16.
  constexpr std::size_t kPerSlab = (MappedSlabs::kSlabBytes - 16) / (kSize + 16);
  std::vector<std::string> seen;
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 3 * kPerSlab; ++i) blocks.push_back(MappedSlabs::allocate(kSize));
    seen.push_back("filled " + std::to_string(MappedSlabs::slabs_mapped() - before));
    for (std::size_t i = 0; i < kPerSlab; ++i) MappedSlabs::deallocate(blocks[i], kSize);
    seen.push_back("first freed " + std::to_string(MappedSlabs::slabs_mapped() - before));
    void* large = MappedSlabs::allocate(kSize + 1);
    seen.push_back("large " + std::to_string(MappedSlabs::slabs_mapped() - before));
    MappedSlabs::deallocate(large, kSize + 1);
    for (std::size_t i = kPerSlab; i < blocks.size(); ++i) MappedSlabs::deallocate(blocks[i], kSize);
    // The slab it carves from now stays until the thread ends.
    seen.push_back("all freed " + std::to_string(MappedSlabs::slabs_mapped() - before));
  }).join();
  seen.push_back("ended " + std::to_string(MappedSlabs::slabs_mapped() - before));
  EXPECT_EQ(seen, (std::vector<std::string>{"filled 3", "first freed 2", "large 2", "all freed 1", "ended 0"}));
}

}  // namespace
}  // namespace knotwarden::base::os
