/*
 * Turns a change set into the bytes of a journal payload and back, and does the same for a mark.
 * Encoding runs from append_commit_payload through encode_change_set_body to put_mutation, which
 * writes one op byte and its fields for each mutation; decoding runs from decode_commit_payload
 * through decode_change_set_body to read_mutation. The two directions share no layout table, so a
 * field added, dropped or moved in one must be changed in the other in the same order. Encoding
 * failures travel up as plain reasons and get the commit number at the top, while decoding
 * failures carry the offset where the bad field starts.
 */
#include "knotwarden/persist/journal/commit_payload.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/persist/codec/block_codec.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

namespace knotwarden::persist {

namespace {

namespace m = graph::mutation;
using PE = error::PersistError;

// Op bytes as stored; never renumbered.
enum class Op : std::uint8_t {
  kAddVertex = 1,
  kDropVertex = 2,
  kAddEdge = 3,
  kDropEdge = 4,
  kSetProperty = 5,
  kRemoveProperty = 6,
  kAddLabel = 7,
  kRemoveLabel = 8,
  kSetSchema = 9,
  kSetDefinition = 10,
  kSetEdgeLabel = 11,
};
// Stands where a SetProperty has no earlier value. It shares its place with the first byte of an
// encoded value, so the two can be told apart only as long as no value encoding begins with 255.
constexpr std::uint8_t kNoBeforeValue = 255;

void put_op(std::string& out, Op op) { write_u8(out, static_cast<std::uint8_t>(op)); }
void put_kind(std::string& out, ElementKind k) { write_u8(out, k == ElementKind::kVertex ? 1 : 2); }
// A null schema is written as the document of an empty one, so the difference is lost:
// read_mutation answers a non-null schema on both sides of a SetSchema.
void put_schema(std::string& out, const graph::GraphSchema* s) {
  write_str(out, s != nullptr ? graph::schema::schema_document_json(*s)
                              : graph::schema::schema_document_json(graph::GraphSchema()));
}

// Writes one side of a definition change: the byte 0 for an absent image, or 1 and then the
// record. The record is built before the 1 is written, so a definition that cannot be converted
// adds nothing here.
std::expected<void, std::string> put_definition_image(std::string& out, const graph::Definition* d) {
  if (d == nullptr) {
    write_u8(out, 0);
    return {};
  }
  KW_ASSIGN_OR_RETURN(const DefinitionRecord r, definition_to_record(*d));
  write_u8(out, 1);
  write_u8(out, r.kind);
  write_u8(out, r.flags);
  write_str(out, r.name);
  write_varint(out, r.payload.size());
  out += r.payload;
  return {};
}

// Appends one mutation, op byte first. A failure in a nested value can leave a half-written
// mutation in `out`, so the caller must throw the buffer away on error.
std::expected<void, std::string> put_mutation(std::string& out, const graph::Mutation& mu) {
  return std::visit(
      [&out](const auto& x) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(x)>;
        // A drop stores the same fields as an add, labels and properties included, so one branch
        // serves both and only the op byte differs.
        if constexpr (std::is_same_v<T, m::AddVertex> || std::is_same_v<T, m::DropVertex>) {
          put_op(out, std::is_same_v<T, m::AddVertex> ? Op::kAddVertex : Op::kDropVertex);
          write_str(out, x.id);
          write_string_list(out, x.labels);
          return encode_property_map(out, x.properties);
        } else if constexpr (std::is_same_v<T, m::AddEdge> || std::is_same_v<T, m::DropEdge>) {
          put_op(out, std::is_same_v<T, m::AddEdge> ? Op::kAddEdge : Op::kDropEdge);
          write_str(out, x.id);
          write_optional_str(out, x.label);
          write_str(out, x.out_id);
          write_str(out, x.in_id);
          return encode_property_map(out, x.properties);
        } else if constexpr (std::is_same_v<T, m::SetProperty>) {
          put_op(out, Op::kSetProperty);
          put_kind(out, x.element.kind);
          write_str(out, x.element.id);
          write_str(out, x.key);
          // The earlier value is optional but the later one is not, so exactly one of a value or
          // the 255 marker comes before `after`.
          if (x.before) {
            KW_TRY(encode_value(out, *x.before));
          } else {
            write_u8(out, kNoBeforeValue);
          }
          return encode_value(out, x.after);
        } else if constexpr (std::is_same_v<T, m::RemoveProperty>) {
          put_op(out, Op::kRemoveProperty);
          put_kind(out, x.element.kind);
          write_str(out, x.element.id);
          write_str(out, x.key);
          return encode_value(out, x.before);
        } else if constexpr (std::is_same_v<T, m::AddLabel> || std::is_same_v<T, m::RemoveLabel>) {
          put_op(out, std::is_same_v<T, m::AddLabel> ? Op::kAddLabel : Op::kRemoveLabel);
          write_str(out, x.id);
          write_str(out, x.label);
          return {};
        } else if constexpr (std::is_same_v<T, m::SetEdgeLabel>) {
          put_op(out, Op::kSetEdgeLabel);
          write_str(out, x.id);
          write_optional_str(out, x.before);
          write_str(out, x.after);
          return {};
        } else if constexpr (std::is_same_v<T, m::SetSchema>) {
          put_op(out, Op::kSetSchema);
          put_schema(out, x.before.get());
          put_schema(out, x.after.get());
          return {};
        } else {
          static_assert(std::is_same_v<T, m::SetDefinition>);
          const std::string kind = error::definition_kind_text(x.kind);
          // Both refusals come before the op byte is written. The reader rejects a change with no
          // image too, so writing one would make a commit that cannot be decoded.
          if (!x.before && !x.after) {
            return std::unexpected("the change of the " + kind + " '" + x.name +
                                   "' has neither a before nor an after image");
          }
          // Bit 0 of the flags marks a definition as critical: an opaque one with flags 3 is
          // refused, one with flags 2 is stored. Only the after image is tested, so a change that
          // removes such a definition still goes through.
          if (x.after && x.after->opaque() != nullptr && (x.after->flags & 1) != 0) {
            return std::unexpected("it stores the critical definition '" + x.name + "' of " + kind +
                                   ", which this version does not know and so cannot keep consistent");
          }
          put_op(out, Op::kSetDefinition);
          write_u8(out, x.kind);
          write_str(out, x.name);
          KW_TRY(put_definition_image(out, x.before.get()));
          return put_definition_image(out, x.after.get());
        }
      },
      mu);
}

// Carries the error of a failed read into a function that answers another type. Call it only when
// `d` holds an error, which is moved out of it.
template <typename T>
std::unexpected<DecodeError> pass(Decoded<T>& d) {
  return std::unexpected(std::move(d.error()));
}

// The reader answers a view into the bytes it reads; the copy lets the decoded mutation outlive
// the payload buffer.
Decoded<std::string> take_str(ByteReader& in) {
  auto s = in.read_str();
  if (!s) return pass(s);
  return std::string(*s);
}
// The result nests two levels: a failed read is an error, while an absent string is a success that
// holds nullopt.
Decoded<std::optional<std::string>> take_optional_str(ByteReader& in) {
  auto s = in.read_optional_str();
  if (!s) return pass(s);
  if (!*s) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**s));
}

// Reads one mutation, taking its fields in the order put_mutation wrote them. The position is
// noted before the op byte is read, so that an unknown op is reported at the op itself and not at
// the byte after it.
Decoded<graph::Mutation> read_mutation(ByteReader& in, std::uint64_t max_depth) {
  const std::uint64_t op_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint8_t op, in.read_u8());
  switch (static_cast<Op>(op)) {
    case Op::kAddVertex:
    case Op::kDropVertex: {
      KW_ASSIGN_OR_RETURN(std::string id, take_str(in));
      KW_ASSIGN_OR_RETURN(std::vector<std::string> labels, read_string_list(in));
      KW_ASSIGN_OR_RETURN(value::PropertyMap props, decode_property_map(in, max_depth));
      // Here and in the cases below, the bare 1, 3, 6 and 7 are the stored values of the Op
      // enumerators and must stay equal to them.
      if (op == 1) return m::AddVertex{std::move(id), std::move(labels), std::move(props)};
      return m::DropVertex{std::move(id), std::move(labels), std::move(props)};
    }
    case Op::kAddEdge:
    case Op::kDropEdge: {
      KW_ASSIGN_OR_RETURN(std::string id, take_str(in));
      KW_ASSIGN_OR_RETURN(std::optional<std::string> label, take_optional_str(in));
      KW_ASSIGN_OR_RETURN(std::string out_id, take_str(in));
      KW_ASSIGN_OR_RETURN(std::string in_id, take_str(in));
      KW_ASSIGN_OR_RETURN(value::PropertyMap props, decode_property_map(in, max_depth));
      if (op == 3) return m::AddEdge{std::move(id), std::move(label), std::move(out_id), std::move(in_id), std::move(props)};
      return m::DropEdge{std::move(id), std::move(label), std::move(out_id), std::move(in_id), std::move(props)};
    }
    case Op::kSetProperty:
    case Op::kRemoveProperty: {
      KW_ASSIGN_OR_RETURN(const ElementKind kind, read_element_kind(in));
      KW_ASSIGN_OR_RETURN(std::string id, take_str(in));
      KW_ASSIGN_OR_RETURN(std::string key, take_str(in));
      // A removal stores only the value it took away, so it ends here; a set goes on to read an
      // optional earlier value and the new one.
      if (op == 6) {
        KW_ASSIGN_OR_RETURN(value::Value before, decode_value(in, max_depth));
        return m::RemoveProperty{{kind, std::move(id)}, std::move(key), std::move(before)};
      }
      std::optional<value::Value> before;
      // Looks at the next byte without consuming it, since a byte other than the marker belongs to
      // the value itself. The cast matters: where char is signed, a stored 255 reads as -1 and
      // would never equal the marker.
      if (in.remaining() > 0 && static_cast<std::uint8_t>(in.rest()[0]) == kNoBeforeValue) {
        (void)in.read_u8();
      } else {
        KW_ASSIGN_OR_RETURN(before, decode_value(in, max_depth));
      }
      KW_ASSIGN_OR_RETURN(value::Value after, decode_value(in, max_depth));
      return m::SetProperty{{kind, std::move(id)}, std::move(key), std::move(before), std::move(after)};
    }
    case Op::kAddLabel:
    case Op::kRemoveLabel: {
      KW_ASSIGN_OR_RETURN(std::string id, take_str(in));
      KW_ASSIGN_OR_RETURN(std::string label, take_str(in));
      if (op == 7) return m::AddLabel{std::move(id), std::move(label)};
      return m::RemoveLabel{std::move(id), std::move(label)};
    }
    case Op::kSetSchema: {
      KW_ASSIGN_OR_RETURN(graph::GraphSchema before, read_schema_document(in));
      KW_ASSIGN_OR_RETURN(graph::GraphSchema after, read_schema_document(in));
      return m::SetSchema{std::make_unique<graph::GraphSchema>(std::move(before)),
                          std::make_unique<graph::GraphSchema>(std::move(after))};
    }
    case Op::kSetDefinition: {
      KW_ASSIGN_OR_RETURN(const std::uint8_t kind, in.read_u8());
      KW_ASSIGN_OR_RETURN(std::string name, take_str(in));
      // Both images are checked against the kind and name just read. They take `name` as a view,
      // so it may be moved into the result only after both calls.
      KW_ASSIGN_OR_RETURN(std::optional<graph::Definition> before, read_definition_change_image(in, kind, name, max_depth));
      KW_ASSIGN_OR_RETURN(std::optional<graph::Definition> after, read_definition_change_image(in, kind, name, max_depth));
      if (!before && !after) return decode_fail("a definition change without a before and an after image", op_at);
      m::SetDefinition d;
      d.kind = kind;
      d.name = std::move(name);
      if (before) d.before = std::make_shared<const graph::Definition>(std::move(*before));
      if (after) d.after = std::make_shared<const graph::Definition>(std::move(*after));
      return d;
    }
    case Op::kSetEdgeLabel: {
      KW_ASSIGN_OR_RETURN(std::string id, take_str(in));
      KW_ASSIGN_OR_RETURN(std::optional<std::string> before, take_optional_str(in));
      KW_ASSIGN_OR_RETURN(std::string after, take_str(in));
      return m::SetEdgeLabel{std::move(id), std::move(before), std::move(after)};
    }
  }
  // Reached when no case matches, for example with op 0 or 12. The enum has a fixed underlying
  // type, so casting such a byte to Op is well defined.
  return decode_fail("unknown mutation op " + std::to_string(op), op_at);
}

}  // namespace

PE change_set_error(std::uint64_t commit_seq, std::string reason) {
  return PE::Encode{"the change set of commit " + std::to_string(commit_seq), std::move(reason)};
}

// The inner offset counts bytes of the plain body, which match no payload byte once the body was
// compressed. It is therefore kept in the text, and the error itself points at `position`.
DecodeError change_record_error_context(const DecodeError& inner, std::uint64_t position) {
  return DecodeError{inner.reason + " (body byte " + std::to_string(inner.offset) + ")", std::nullopt, position};
}

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  write_varint(out, list.size());
  for (const std::string& s : list) write_str(out, s);
}

Decoded<std::vector<std::string>> read_string_list(ByteReader& in) {
  const std::uint64_t at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint64_t count, in.read_varint());
  // Each string takes at least one byte for its length, so a count above the bytes left cannot be
  // true. With 10 bytes left, a count of 11 fails here, before reserve could ask for memory on the
  // word of a damaged count.
  if (count > in.remaining()) return decode_fail(count_reason(count), at);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    KW_ASSIGN_OR_RETURN(std::string s, take_str(in));
    out.push_back(std::move(s));
  }
  return out;
}

Decoded<graph::GraphSchema> read_schema_document(ByteReader& in) {
  const std::uint64_t at = in.position();
  KW_ASSIGN_OR_RETURN(const std::string_view text, in.read_str());
  auto schema = graph::schema::parse_schema_text(text);
  // The offset is that of the whole document's length field; where in the text the parser stopped
  // can only come from its message.
  if (!schema) return decode_fail("invalid schema: " + schema.error().message(), at);
  return std::move(*schema);
}

Decoded<ElementKind> read_element_kind(ByteReader& in) {
  const std::uint64_t at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint8_t b, in.read_u8());
  if (b == 1) return ElementKind::kVertex;
  if (b == 2) return ElementKind::kEdge;
  return decode_fail("unknown element kind " + std::to_string(b), at);
}

// The counterpart of put_definition_image. `kind` and `name` are those of the enclosing change,
// which the image repeats and must match.
Decoded<std::optional<graph::Definition>> read_definition_change_image(ByteReader& in, std::uint8_t kind,
                                                                        std::string_view name,
                                                                        std::uint64_t max_depth) {
  const std::uint64_t presence_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint8_t presence, in.read_u8());
  if (presence == 0) return std::optional<graph::Definition>();
  if (presence != 1) {
    return decode_fail("invalid presence byte " + std::to_string(presence) + " of a definition image", presence_at);
  }
  const std::uint64_t image_at = in.position();
  DefinitionRecord r;
  KW_ASSIGN_OR_RETURN(r.kind, in.read_u8());
  KW_ASSIGN_OR_RETURN(r.flags, in.read_u8());
  KW_ASSIGN_OR_RETURN(r.name, take_str(in));
  const std::uint64_t len_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint64_t len, in.read_varint());
  // Checked apart from the read so that the error names the claimed length and points at the
  // length field: 500 with 20 bytes left fails here.
  if (len > in.remaining()) {
    return decode_fail("a definition payload of " + std::to_string(len) + " bytes runs past the end", len_at);
  }
  KW_ASSIGN_OR_RETURN(const std::string_view payload, in.read_bytes(len));
  r.payload = std::string(payload);
  if (r.kind != kind || r.name != name) {
    return decode_fail("a definition image of another kind or name than its change", image_at);
  }
  auto d = definition_of_record(r, max_depth);
  if (!d) return decode_fail("definition '" + r.name + "': " + d.error(), image_at);
  return std::optional<graph::Definition>(std::move(*d));
}

// Appends to `out` without clearing it, and leaves a partial body there on failure. The commit
// number, time and sequences are not part of the body.
std::expected<void, std::string> encode_change_set_body(std::string& out, const graph::ChangeSet& changes) {
  write_optional_str(out, changes.principal ? std::optional<std::string_view>(*changes.principal) : std::nullopt);
  KW_TRY(encode_property_map(out, changes.attributes));
  write_varint(out, changes.mutations.size());
  for (const graph::Mutation& mu : changes.mutations) KW_TRY(put_mutation(out, mu));
  return {};
}

// Mutations are appended, so `into` should arrive with none. On failure it keeps whatever was
// decoded up to then and must not be used.
Decoded<void> decode_change_set_body(std::string_view body, std::uint64_t max_depth, graph::ChangeSet& into) {
  ByteReader in(body);
  KW_ASSIGN_OR_RETURN(into.principal, take_optional_str(in));
  KW_ASSIGN_OR_RETURN(into.attributes, decode_property_map(in, max_depth));
  const std::uint64_t count_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint64_t count, in.read_varint());
  // The smallest mutation is an op byte and at least one more, so 10 bytes left allow at most 5.
  // This bounds the reserve below.
  if (count > in.remaining() / 2) return decode_fail(count_reason(count), count_at);
  into.mutations.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    KW_ASSIGN_OR_RETURN(graph::Mutation mu, read_mutation(in, max_depth));
    into.mutations.push_back(std::move(mu));
  }
  // The body has no end marker, so leftover bytes mean that the count or a field disagrees with
  // what was stored.
  if (!in.at_end()) return decode_fail("trailing bytes after the last mutation", in.position());
  return {};
}

PersistResult<std::string> encode_commit_payload(const graph::ChangeSet& changes, bool compress) {
  std::string out;
  std::string body;
  KW_TRY(append_commit_payload(out, body, changes, compress));
  return out;
}

PersistResult<void> append_commit_payload(std::string& out, std::string& body, const graph::ChangeSet& changes,
                                          bool compress) {
  // The body encoder appends, so what an earlier commit left in the scratch buffer has to go
  // first.
  body.clear();
  if (auto written = encode_change_set_body(body, changes); !written) {
    return std::unexpected(change_set_error(changes.commit_seq, std::move(written.error())));
  }
  // This is the last way to fail, and nothing has been written to `out` yet. The limit of
  // 1073741824 also keeps the size within the 32 bits it is stored in below.
  if (body.size() > kMaxCommitBodyBytes) {
    return std::unexpected(PE::CommitTooLarge{changes.commit_seq, body.size(), kMaxCommitBodyBytes});
  }
  write_u64(out, changes.commit_seq);
  write_u64(out, static_cast<std::uint64_t>(changes.committed_at));
  write_u64(out, changes.node_sequence);
  write_u64(out, changes.edge_sequence);
  // The layout follows the codec the block answers, not the `compress` flag. With codec 0 the body
  // comes right after the codec byte; otherwise its plain size takes 4 bytes in between.
  CompressedBlock block = compress_block(body, compress);
  write_u8(out, block.codec);
  if (block.codec == 0) {
    out += body;
  } else {
    write_u32(out, static_cast<std::uint32_t>(body.size()));
    out += block.stored;
  }
  return {};
}

// A plain body has no length of its own and runs to the end of `payload`, so the caller must pass
// exactly one payload.
Decoded<graph::ChangeSet> decode_commit_payload(std::string_view payload, std::uint64_t max_depth) {
  ByteReader in(payload);
  graph::ChangeSet out;
  KW_ASSIGN_OR_RETURN(out.commit_seq, in.read_u64());
  KW_ASSIGN_OR_RETURN(const std::uint64_t at, in.read_u64());
  out.committed_at = static_cast<std::int64_t>(at);
  KW_ASSIGN_OR_RETURN(out.node_sequence, in.read_u64());
  KW_ASSIGN_OR_RETURN(out.edge_sequence, in.read_u64());
  KW_ASSIGN_OR_RETURN(const std::uint8_t codec, in.read_u8());
  // Declared outside the branch because `body` may view the decompressed bytes held here until
  // decoding ends.
  std::string scratch;
  std::string_view body = in.rest();
  if (codec != 0) {
    KW_ASSIGN_OR_RETURN(const std::uint32_t declared, in.read_u32());
    auto plain = decompress_block(codec, in.rest(), declared, scratch);
    // Four 8-byte fields come first, so 32 is the offset of the codec byte.
    if (!plain) return decode_fail(std::move(plain.error()), 32);
    body = *plain;
  }
  // The reported position is 33 for a compressed body too, though its block starts at 37, after
  // the declared size.
  if (auto decoded = decode_change_set_body(body, max_depth, out); !decoded) {
    return std::unexpected(change_record_error_context(decoded.error(), kCommitHeaderBytes));
  }
  return out;
}

// Steps over the four 8-byte fields and decompresses nothing, so a caller can learn the size
// beforehand. The answer is the payload's own claim, not checked against the block or against
// kMaxCommitBodyBytes.
std::uint64_t commit_payload_declared_body(std::string_view payload) {
  ByteReader in(payload);
  for (int i = 0; i < 4; ++i) {
    if (!in.read_u64()) return 0;
  }
  const auto codec = in.read_u8();
  if (!codec || *codec == 0) return 0;
  const auto declared = in.read_u32();
  return declared ? *declared : 0;
}

std::string encode_mark_payload(const graph::MarkRecord& mark) {
  std::string out;
  write_u64(out, mark.commit_seq);
  // The signed time is stored as its unsigned bit pattern and cast back on reading, so -1 survives
  // the round trip.
  write_u64(out, static_cast<std::uint64_t>(mark.time));
  write_str(out, mark.name);
  return out;
}

Decoded<graph::MarkRecord> decode_mark_payload(std::string_view payload) {
  ByteReader in(payload);
  graph::MarkRecord out;
  KW_ASSIGN_OR_RETURN(out.commit_seq, in.read_u64());
  KW_ASSIGN_OR_RETURN(const std::uint64_t time, in.read_u64());
  out.time = static_cast<std::int64_t>(time);
  KW_ASSIGN_OR_RETURN(out.name, take_str(in));
  // The name is the last field, so a payload that goes on after it is refused rather than cut
  // short.
  if (!in.at_end()) return decode_fail("trailing bytes after the mark", in.position());
  return out;
}

}  // namespace knotwarden::persist
