// The payloads of journal commit and mark records (docs/formats/journal.md,
// "Payloads"): a commit is a 33-byte header (commit_seq, committed_at,
// node_sequence, edge_sequence, codec byte), an optional declared size, and
// the change-set body (principal, metadata, mutations) stored plain or as
// one LZ4 block; a mark is commit_seq, time and the name. This is the one
// binary form of a change set: journals, stores and repair all use it.
//
// Decoding bounds every count by the bytes left and every nesting by the
// caller's depth, and answers offsets within the payload (the frame reader
// places them in the file). Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/durable_file.hpp"

namespace knotwarden::persist {

inline constexpr std::uint64_t kMaxCommitBodyBytes = 1073741824;
inline constexpr std::uint64_t kCommitHeaderBytes = 33;

// Encode {"the change set of commit {n}", reason}.
error::PersistError change_set_error(std::uint64_t commit_seq, std::string reason);
// "{reason} (body byte {offset})" at `position` (33 in a commit payload).
DecodeError change_record_error_context(const DecodeError& inner, std::uint64_t position);

// The payload bytes, or Encode / CommitTooLarge; nothing is kept on failure.
PersistResult<std::string> encode_commit_payload(const graph::ChangeSet& changes, bool compress);
// The same payload appended to `out` (a frame being built in place, so a
// journal encodes each commit straight into the buffer it writes). `body`
// is scratch space that a caller may keep from commit to commit; on an
// error `out` is as it was.
PersistResult<void> append_commit_payload(std::string& out, std::string& body, const graph::ChangeSet& changes,
                                          bool compress);
Decoded<graph::ChangeSet> decode_commit_payload(std::string_view payload, std::uint64_t max_depth);
// The bytes decoding `payload` decompresses into, as its header declares
// (0 for a body stored as is, or a payload too short to say).
std::uint64_t commit_payload_declared_body(std::string_view payload);

// The change-set body alone, as the payload stores it before compression.
std::expected<void, std::string> encode_change_set_body(std::string& out, const graph::ChangeSet& changes);
// Fills the body fields of `into`; offsets are within the body.
Decoded<void> decode_change_set_body(std::string_view body, std::uint64_t max_depth, graph::ChangeSet& into);

std::string encode_mark_payload(const graph::MarkRecord& mark);
Decoded<graph::MarkRecord> decode_mark_payload(std::string_view payload);

// Field readers of the body.
Decoded<std::vector<std::string>> read_string_list(ByteReader& in);
Decoded<graph::GraphSchema> read_schema_document(ByteReader& in);
Decoded<ElementKind> read_element_kind(ByteReader& in);
Decoded<std::optional<graph::Definition>> read_definition_change_image(ByteReader& in, std::uint8_t kind,
                                                                        std::string_view name,
                                                                        std::uint64_t max_depth);
void write_string_list(std::string& out, const std::vector<std::string>& list);

}  // namespace knotwarden::persist
