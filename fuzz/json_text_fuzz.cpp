// JSON texts, as schema documents, patches and GraphSON files bring them:
// the reader must accept or refuse every byte string without crashing, with
// an offset inside the text, and whatever it accepts must write back as
// compact and indented JSON that reads back to the same tree and converts to a Value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden::value;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small limit reaches the depth refusal often; the input picks none of it.
  auto node = parse_json_text(text, 16);
  if (!node) {
    if (node.error().offset > text.size()) std::abort();
    return 0;
  }
  // The writers mend ill-formed UTF-8, which callers check before reading.
  if (!knotwarden::base::is_valid_utf8(text)) return 0;
  std::string compact;
  if (!write_json_node(*node, compact)) std::abort();  // the reader never yields NaN or infinity
  // Both written forms read back to the same tree: the same compact text.
  std::string indented;
  write_json_indented(*node, 0, indented);
  for (const std::string& written : {compact, indented}) {
    auto again = parse_json_text(written, 16);
    std::string rewritten;
    if (!again || !write_json_node(*again, rewritten) || rewritten != compact) std::abort();
  }
  (void)json_node_to_value(std::move(*node));
  return 0;
}
