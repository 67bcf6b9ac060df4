/*
 * Builds the text of traversers by appending to a string the caller owns, so a whole batch grows
 * one buffer. Values and paths go to the graph writers; the diag functions merely start from an
 * empty string.
 */
#include "knotwarden/traversal/traverser_diagnostic.hpp"

#include <charconv>

#include "knotwarden/graph/diagnostic_form.hpp"

namespace knotwarden::traversal {

namespace {

void append_dec(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

void write_diag(std::string& out, const Traverser& t) {
  out.append("Traverser { value: ");
  graph::write_diag(out, t.value);
  out.append(", path: ");
  graph::write_path_ref_diag(out, t.path);
  out.append(", bulk: ");
  append_dec(out, t.bulk);
  out.append(", sack: ");
  write_sack_ref_diag(out, t.sack);
  out.append(" }");
}

void write_diag(std::string& out, const TraverserBatch& batch) {
  out.push_back('[');
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 0) out.append(", ");
    write_diag(out, batch[i]);
  }
  out.push_back(']');
}

// A missing sack has no special form: kNoSack prints as 4294967295.
void write_sack_ref_diag(std::string& out, SackRef sack) {
  out.append("SackRef(");
  append_dec(out, sack);
  out.push_back(')');
}

std::string diag(const Traverser& t) {
  std::string out;
  write_diag(out, t);
  return out;
}

std::string diag(const TraverserBatch& batch) {
  std::string out;
  write_diag(out, batch);
  return out;
}

}  // namespace knotwarden::traversal
