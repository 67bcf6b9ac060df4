// The marks index: the first byte chooses the fixes (bit 0: each entry's
// checksum, bit 1: an entry longer than the file cut to it), the rest is
// the file. An accepted index writes back to bytes that read as the same
// marks, and those bytes are stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "knotwarden/persist/store/records/marks_file.hpp"
#include "store_input.hpp"

namespace {

namespace p = knotwarden::persist;

bool same_marks(const std::vector<p::Mark>& a, const std::vector<p::Mark>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].commit_seq != b[i].commit_seq || a[i].time != b[i].time) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = knotwarden::fuzz::store_input::flagged(data, size, knotwarden::fuzz::store_input::fix_marks_file);
  if (!in) return 0;
  auto marks = p::parse_marks_file(in->bytes);
  if (!marks) return 0;
  const std::string again = p::encode_marks_file(*marks);
  auto back = p::parse_marks_file(again);
  if (!back || !same_marks(*back, *marks) || p::encode_marks_file(*back) != again) std::abort();
  return 0;
}
