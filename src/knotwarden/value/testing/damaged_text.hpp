// Compressed records that no longer decode, for tests of every reader that
// must report such a record instead of reading it as the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::value::testing {

// A record of `text` whose block lost its last three bytes: it does not
// decompress.
inline CompressedText undecodable_record(std::string_view text = std::string(300, 'a')) {
  const auto good = compress_text(CompressionSettings{1, nullptr}, text);
  std::vector<std::uint8_t> bytes(good->bytes().begin(), good->bytes().end() - 3);
  return CompressedText(std::move(bytes), nullptr, good->plain_length());
}

// A record that decodes to bytes that are not UTF-8.
inline CompressedText not_utf8_record() {
  return *compress_text(CompressionSettings{1, nullptr}, std::string(300, '\xff'));
}

// The reason of the damaged-text error, or none for any other error.
inline std::optional<std::string_view> damaged_text_reason(const Error& e) {
  const auto* g = e->get_if<error::GraphError>();
  const auto* d = g != nullptr ? g->get_if<error::GraphError::DamagedText>() : nullptr;
  if (d == nullptr) return std::nullopt;
  return d->reason;
}

}  // namespace knotwarden::value::testing
