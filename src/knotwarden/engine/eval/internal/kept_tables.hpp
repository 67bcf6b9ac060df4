// The tables a run hands on when it ends: to the next top-level run of its
// thread, or to the next call of a host-called function through its
// memory. Private to eval/; relies on method_site.hpp and run_support.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "knotwarden/engine/eval/internal/method_site.hpp"
#include "knotwarden/engine/eval/internal/program_frames.hpp"
#include "knotwarden/engine/eval/internal/run_support.hpp"

namespace knotwarden::engine::internal {

// What a thread keeps for its next top-level run (see
// Run::borrow_thread_tables): emptied site tables and chain value stacks,
// with their room.
struct SpareRoom {
  SpareRoom() = default;
  SpareRoom(const SpareRoom&) = delete;
  SpareRoom& operator=(const SpareRoom&) = delete;
  // The parked slots are counted again as the heap takes them back.
  ~SpareRoom() { note_parked_block(hash_memo.data(), false); }
  std::vector<MethodSite> method_sites;
  std::vector<AnswerSite> answer_sites;
  std::vector<MethodSite> call_sites;
  std::vector<std::vector<Dynamic>> stacks;
  // The slots of a hash memo no search memo took back, emptied when the
  // next run that has none takes them: a callback session's run, made
  // per native call, would otherwise allocate and clear them anew.
  std::vector<HashMemo> hash_memo;
  // Room for a top-level run's list of libraries, empty: a run of one
  // library then allocates no list.
  std::vector<std::shared_ptr<const Module>> libraries;
  // The register machine's frames and registers, none standing: their
  // first chunks are some 60 KB, which a run of a few statements would
  // otherwise allocate and free again (and the sanitizers fill, poison
  // and hold in quarantine each time).
  FrameStack frames;
};

// A host-called function's memory (HostCallMemory): its run's top level,
// with the sites that name it, and the modules its answers came from
// (held, so that no other module takes one of their addresses): the
// library, and the engine's tables as their stamps name them.
struct HostTables final : HostCallMemory {
  std::vector<std::shared_ptr<const Module>> modules;
  std::uint64_t global_stamp = 0;
  std::uint64_t static_stamp = 0;
  std::vector<ResolutionCache> levels;
  std::vector<HashMemo> hash_memo;
  std::vector<MethodSite> method_sites;
  std::vector<AnswerSite> answer_sites;
  std::vector<MethodSite> call_sites;
  std::vector<std::vector<Dynamic>> stacks;
  // Room for the call's list of libraries (its one library stays in
  // `modules` as well).
  std::vector<std::shared_ptr<const Module>> libraries;
  std::thread::id thread;
  bool busy = false;
};

}  // namespace knotwarden::engine::internal
