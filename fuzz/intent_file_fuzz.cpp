// INTENT (and ATTIC) records: any text. An accepted record writes back to
// a text that reads as the same record (the writer always writes "files"
// and "started_at", which the reader also lists among the members), and
// that text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/persist/store/records/intent_file.hpp"

namespace {

namespace p = knotwarden::persist;

std::vector<std::pair<std::string, std::string>> own_members(const p::IntentRecord& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : r.members) {
    if (m.first != "files" && m.first != "started_at") out.push_back(m);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = p::parse_intent(text);
  if (!r) return 0;
  const std::string again = p::encode_intent(*r);
  auto back = p::parse_intent(again);
  if (!back || back->op != r->op || back->files != r->files || back->started_at != r->started_at ||
      own_members(*back) != own_members(*r) || p::encode_intent(*back) != again) {
    std::abort();
  }
  for (const auto& [name, value] : r->members) {
    const auto found = p::intent_member(*r, name);
    if (!found) std::abort();
  }
  return 0;
}
