/*
 * Takes the store's lock and turns an IntentRecord into the INTENT file's JSON text and back.
 * Writing appends a CRC-32C of the object as its last member; parsing checks that sum against the
 * raw text instead of a re-encoding, so the bytes as stored are what must match. On reading, a
 * missing file gives an empty optional and an unparsable one a Corrupt error.
 */
#include "knotwarden/persist/store/records/intent_file.hpp"

#include <cstdio>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::persist {

namespace {

error::PersistError intent_corrupt(std::string reason) {
  return error::PersistError(error::PersistError::Corrupt{"INTENT", 0, std::move(reason)});
}

void append_json_string(std::string& out, std::string_view s) {
  (void)value::write_json_node(value::JsonNode::string(value::JsonText::borrowed(s)), out);
}

// The four whitespace characters JSON allows around a value; parse_intent trims just these from
// both ends.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last member of every record this build writes: the CRC-32C of the
// record as it would read without it, as eight lowercase hex digits.
constexpr std::string_view kChecksumKey = "crc32c";
// checksum_problem compares these bytes literally, so encode_intent must write the member with no
// spaces and with nothing after it but the closing brace.
constexpr std::string_view kChecksumHead = ",\"crc32c\":\"";
// The head is 11 bytes, which makes the whole tail 21.
constexpr std::size_t kChecksumTail = kChecksumHead.size() + 8 + 2;  // the digits, `"}`

std::string checksum_hex(std::string_view body) {
  // Eight digits and the terminating zero that snprintf adds; the zero is left out of the result.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", base::crc32c(body));
  return std::string(hex, 8);
}

// Whether `text` (the trimmed JSON object) ends in the checksum member
// this build writes, and that member matches the rest.
std::optional<std::string> checksum_problem(std::string_view text) {
  // The size test has to come first, because on a shorter text the unsigned subtractions below
  // would wrap and substr would throw.
  if (text.size() < kChecksumTail + 1 || text.substr(text.size() - kChecksumTail, kChecksumHead.size()) != kChecksumHead ||
      text.substr(text.size() - 2) != "\"}") {
    return "its checksum is not its last member";
  }
  // The text ends in eight digits, a quote and a brace, so the digits start ten bytes from the
  // end.
  const std::string_view stored = text.substr(text.size() - 10, 8);
  // Cutting the tail also takes the object's closing brace, which is put back to rebuild the text
  // the sum was taken over. For a text of 100 bytes, 79 are kept and the sum covers 80.
  std::string body(text.substr(0, text.size() - kChecksumTail));
  body += '}';
  if (checksum_hex(body) != stored) {
    return "its checksum does not match its text (the record is damaged; nothing it names was touched)";
  }
  return std::nullopt;
}

}  // namespace

PersistResult<std::unique_ptr<DirLockGuard>> lock_store_dir(const DirPath& store) {
  auto g = store.dir->lock(LockMode::kStore);
  if (!g) return std::unexpected(io_error("opening the store's LOCK file", std::move(g).error()));
  // The lock call succeeded but gave no guard: the lock is held elsewhere, which callers can tell
  // from an Io error.
  if (!*g) return std::unexpected(error::PersistError(error::PersistError::Locked{store.display()}));
  return std::move(*g);
}

std::string encode_record_object(const IntentRecord& r) {
  std::string out = "{\"op\":";
  append_json_string(out, r.op);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, r.files[i]);
  }
  out += "],\"started_at\":" + std::to_string(r.started_at);
  for (const auto& [name, text] : r.members) {
    // parse_intent keeps these two in members as well as in their own fields; without the skip, a
    // record read and written again would name them twice.
    if (name == "files" || name == "started_at") continue;
    out += ',';
    append_json_string(out, name);
    out += ':';
    // The text is written as a JSON string whatever it was parsed from, so a member read as the
    // number 5 comes out as "5".
    append_json_string(out, text);
  }
  out += '}';
  return out;
}

std::string encode_intent(const IntentRecord& r) {
  std::string out = encode_record_object(r);
  // The sum is taken while the closing brace is still there. Only then is the brace dropped to
  // make room for the checksum member, which matches what checksum_problem rebuilds.
  std::string sum = checksum_hex(out);
  out.pop_back();
  out += kChecksumHead;
  out += sum;
  out += "\"}";
  return out;
}

std::expected<IntentRecord, std::string> parse_intent(std::string_view text, bool strings_only) {
  using R = std::expected<IntentRecord, std::string>;
  if (!base::is_valid_utf8(text)) return R(std::unexpect, "the INTENT file is not UTF-8");
  std::size_t start = 0;
  while (start < text.size() && json_space(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && json_space(text[end - 1])) --end;
  auto node = value::parse_json_text(text.substr(start, end - start), value::kJsonNestingLimit);
  if (!node) {
    // The parser counts from the trimmed text, so start is added to give the position in the file:
    // offset 3 after two leading spaces is byte 5.
    return R(std::unexpect, std::string(node.error().message) + " at byte " +
                                std::to_string(node.error().offset + start));
  }
  const value::JsonObject* obj = node->as_object();
  if (obj == nullptr) return R(std::unexpect, "not a JSON object");
  IntentRecord r;
  bool has_op = false;
  for (const value::JsonMember& m : *obj) {
    // The first "op" with a string value counts. One of another type is passed over, and a record
    // left without any is refused.
    if (m.key.view() == "op" && !has_op) {
      if (const value::JsonText* s = m.value.as_string()) {
        r.op = std::string(s->view());
        has_op = true;
      }
    }
  }
  if (!has_op) return R(std::unexpect, "no \"op\"");
  // A record without the checksum member is one an older build wrote.
  if (std::any_of(obj->begin(), obj->end(), [](const value::JsonMember& m) { return m.key.view() == kChecksumKey; })) {
    // The trimmed text is checked, so whitespace around the object does no harm, while a space
    // added inside it changes the sum.
    if (auto p = checksum_problem(text.substr(start, end - start))) return R(std::unexpect, std::move(*p));
  }
  for (const value::JsonMember& m : *obj) {
    const std::string_view key = m.key.view();
    if (key == "op" || key == kChecksumKey) continue;
    if (key == "files") {
      if (const value::JsonArray* a = m.value.as_array()) {
        for (const value::JsonNode& f : *a) {
          const value::JsonText* s = f.as_string();
          if (s == nullptr) return R(std::unexpect, "a file that is not a string");
          r.files.emplace_back(s->view());
        }
      }
    }
    if (key == "started_at") {
      // A negative or non-integer value is no error; the field keeps its 0.
      if (const std::int64_t* v = m.value.as_int(); v != nullptr && *v >= 0) {
        r.started_at = static_cast<std::uint64_t>(*v);
      }
    }
    std::string member_text;
    if (const value::JsonText* s = m.value.as_string()) {
      member_text = std::string(s->view());
    } else if (strings_only) {
      // "files" and "started_at" have already filled their own fields above, so what is dropped
      // here is only their copy in members.
      continue;
    } else {
      (void)value::write_json_node(m.value, member_text);
    }
    r.members.emplace_back(std::string(key), std::move(member_text));
  }
  return r;
}

PersistResult<std::optional<IntentRecord>> read_intent_file(const DirPath& store) {
  const DirPath intent = store.join("INTENT");
  // A failed probe is an error: an interrupted operation must not be
  // passed over because its record could not be looked at.
  auto kind = store.dir->kind(intent.rel);
  if (!kind) return std::unexpected(io_error("reading the INTENT file", std::move(kind).error()));
  if (*kind == EntryKind::kMissing) return std::optional<IntentRecord>();
  auto bytes = store.dir->read(intent.rel, 67108864);
  if (!bytes) return std::unexpected(io_error("reading the INTENT file", std::move(bytes).error()));
  auto r = parse_intent(*bytes);
  if (!r) return std::unexpected(intent_corrupt(std::move(r).error()));
  return std::optional<IntentRecord>(std::move(*r));
}

PersistResult<void> write_intent_file(const DirPath& store, const IntentRecord& r) {
  return write_store_file(store, "INTENT", encode_intent(r));
}

PersistResult<void> remove_intent_file(const DirPath& store) {
  auto r = store.dir->remove_file(store.join("INTENT").rel);
  if (!r) {
    // A file that is already gone counts as removed, so a removal can be repeated.
    if (r.error().code() == ENOENT) return {};
    return std::unexpected(io_error("removing the INTENT file", std::move(r).error()));
  }
  return sync_store_dir(store);
}

// With duplicate names the earliest in the list wins. A parsed record never has "op" here, since
// that goes to its own field.
std::optional<std::string> intent_member(const IntentRecord& r, std::string_view name) {
  for (const auto& [k, v] : r.members) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace knotwarden::persist
