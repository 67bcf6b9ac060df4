// The small files of a store as its open reads them: the root file (GRAPH),
// the marks file, the INTENT file and the single-file container's table.
// The first byte picks the decoder; the rest is shaped so that the
// checksums the decoder tests first hold (they are recomputed over the
// mutated bytes), so mutations reach the checks behind them instead of
// ending at "checksum mismatch". Every input must be accepted or refused
// without a crash, and without allocating past what the input can hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"

namespace {

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A root file: magic, the entry count the size allows, both checksums.
void root_file(std::string body) {
  constexpr std::size_t kFixed = 256;
  constexpr std::size_t kEntry = 32;
  if (body.size() < kFixed + 4) body.resize(kFixed + 4, '\0');
  const std::size_t n = (body.size() - kFixed - 4) / kEntry;
  body.resize(kFixed + kEntry * n + 4);
  std::memcpy(body.data(), "KNWDGRPH", 8);
  put_u32(body, 40, static_cast<std::uint32_t>(n));
  put_u32(body, 252, knotwarden::base::crc32c(std::string_view(body).substr(0, 252)));
  put_u32(body, body.size() - 4, knotwarden::base::crc32c(std::string_view(body).substr(kFixed, kEntry * n)));
  (void)knotwarden::persist::decode_root_file(body);
}

// A marks file: entries of (u32 length, u32 CRC-32C, payload), the payload
// lengths read from the input one byte each.
void marks_file(std::string_view in) {
  std::string file;
  while (!in.empty()) {
    const std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    const std::string_view payload = in.substr(1, len);
    in.remove_prefix(1 + len);
    const std::size_t at = file.size();
    file.resize(at + 8);
    put_u32(file, at, static_cast<std::uint32_t>(payload.size()));
    put_u32(file, at + 4, knotwarden::base::crc32c(payload));
    file.append(payload);
  }
  (void)knotwarden::persist::parse_marks_file(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      root_file(std::string(rest));
      break;
    case 1:
      marks_file(rest);
      break;
    case 2:
      (void)knotwarden::persist::parse_intent(rest);
      break;
    default:
      // The table's extents must end before the table record itself.
      (void)knotwarden::persist::decode_sf_table(rest, std::uint64_t{1} << 30);
      break;
  }
  return 0;
}
