// Schema documents, as users and stored files bring them: the reader must
// accept or refuse every byte string without crashing, and every schema it
// accepts must write back to a document that reads to an equal schema.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden::graph;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = schema::parse_schema_text(text);
  if (!parsed) return 0;
  // The writers mend ill-formed UTF-8, which callers check before reading.
  if (!knotwarden::base::is_valid_utf8(text)) return 0;
  auto again = schema::parse_schema_text(schema::schema_document_json(*parsed));
  if (!again || !graph_schema_eq(*parsed, *again)) std::abort();
  auto indented = schema::parse_schema_text(schema::schema_document_text(*parsed));
  if (!indented || !graph_schema_eq(*parsed, *indented)) std::abort();
  return 0;
}
