// A journal file as Graph.recover meets it: the reader and the replay must
// accept or refuse every byte string without crashing, whether the file is
// the last journal (where a torn tail is allowed) or one before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/persist/journal/journal_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const std::string file(reinterpret_cast<const char*>(data), size);
  {
    auto reader = p::open_journal_file(p::journal_source_of_bytes(file), 0, 64);
    if (reader) {
      reader->set_last_segment(true);
      reader->set_memory_limit(std::uint64_t{64} << 20);
      for (int i = 0; i < 100000; ++i) {
        auto r = reader->next();
        if (!r || !*r) break;
      }
    }
  }
  knotwarden::graph::TraversalGraph g;
  std::vector<std::unique_ptr<p::JournalSource>> journals;
  journals.push_back(p::journal_source_of_bytes(file));
  // Under a budget, as Graph.recover runs with memory_limit: a record that
  // would decompress past it is refused before it is allocated.
  (void)p::read_journal_records(g, false, std::move(journals), {}, {64, std::uint64_t{64} << 20, {}, false});
  return 0;
}
