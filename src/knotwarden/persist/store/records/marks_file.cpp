/*
 * Encodes and decodes the marks file as a plain run of entries with no header and no count, so a
 * new mark is added by appending one entry to what is there. Parsing is all or nothing: one bad
 * entry gives no list at all, which read_marks_file passes on in the same form as a missing file.
 */
#include "knotwarden/persist/store/records/marks_file.hpp"

#include <cerrno>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"

namespace knotwarden::persist {

std::string encode_mark_entry(const Mark& m) {
  const std::string payload = encode_mark_payload(m);
  std::string out;
  write_u32(out, static_cast<std::uint32_t>(payload.size()));
  write_u32(out, base::crc32c(payload));
  return out + payload;
}

std::string encode_marks_file(const std::vector<Mark>& marks) {
  std::string out;
  for (const Mark& m : marks) out += encode_mark_entry(m);
  return out;
}

// Empty input is valid and gives an empty list, which callers must keep apart from the nullopt of
// a damaged file.
std::optional<std::vector<Mark>> parse_marks_file(std::string_view bytes) {
  std::vector<Mark> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return std::nullopt;
    const std::uint32_t n = load_u32(bytes.data() + at);
    const std::uint32_t crc = load_u32(bytes.data() + at + 4);
    // At least 8 bytes are known to remain, so the subtraction cannot wrap, and a damaged length
    // cannot overflow a sum. With 20 bytes left and a length of 13, 12 is less than 13 and the
    // entry is torn.
    if (bytes.size() - at - 8 < n) return std::nullopt;
    const std::string_view payload = bytes.substr(at + 8, n);
    if (base::crc32c(payload) != crc) return std::nullopt;
    auto m = decode_mark_payload(payload);
    // A matching checksum is not enough: the payload must also decode, with a name of 1 to 255
    // bytes.
    if (!m || m->name.empty() || m->name.size() > 255) return std::nullopt;
    out.push_back(std::move(*m));
    at += 8 + std::size_t{n};
  }
  return out;
}

PersistResult<std::optional<std::vector<Mark>>> read_marks_file(const DirPath& store) {
  auto bytes = store.dir->read(store.join("marks").rel, kMarksFileLimit);
  if (!bytes) {
    // Missing or oversized: the file is rebuilt. Any other failure may pass
    // and is no reason to replace the file.
    const int code = bytes.error().code();
    if (code == ENOENT || code == EBADMSG) return std::optional<std::vector<Mark>>();
    return std::unexpected(io_error("reading the marks file", std::move(bytes).error()));
  }
  return parse_marks_file(*bytes);
}

PersistResult<void> write_marks_file(const DirPath& store, const std::vector<Mark>& marks) {
  return write_store_file(store, "marks", encode_marks_file(marks));
}

FsResult<void> append_mark_entry(const DirPath& store, const Mark& m) {
  return store.dir->append_synced(store.join("marks").rel, encode_mark_entry(m));
}

}  // namespace knotwarden::persist
