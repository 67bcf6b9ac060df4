// Replays the engine fuzz targets' corpora: every input must compile to a
// tree or a parse error, and run to a value or an error, without a sanitizer
// finding.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The two targets compile here, inside this binary's batch, instead of each
// on its own beside it, where each parsed the engine's headers once more.
// The run target's entry is the compile target's name, so it is left out.
#include "engine_compile_fuzz.cpp"
#define KW_FUZZ_NO_ENTRY
#include "engine_run_fuzz.cpp"
#undef KW_FUZZ_NO_ENTRY

namespace {

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

void replay(const char* corpus, FuzzEntry entry_fn) {
  const std::filesystem::path dir(corpus);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entry_fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

TEST(FuzzCorpusReplay, EngineCompile) { replay(KW_ENGINE_COMPILE_CORPUS, &LLVMFuzzerTestOneInput); }

TEST(FuzzCorpusReplay, EngineRun) { replay(KW_ENGINE_RUN_CORPUS, &kw_engine_run_fuzz_one); }

}  // namespace
