// A quick reader for the GraphML `node` and `edge` elements of the plain
// shapes that our writer and the common graph libraries emit: `<node id=..>`
// and `<edge source=.. target=..>` with an optional edge `id`, those
// attributes in any order and either quote, empty (`/>`) or holding
// `<data key="..">text</data>` children and whitespace (space, tab, line
// feed, carriage return) between them; texts of valid UTF-8 with the
// predefined entities and character references. It reads such an element,
// with the whitespace before it, into the pieces the reader adds, without
// the XML parser, and refuses anything else (other attributes, comments,
// CDATA, other elements, a carriage return inside a text, a doubtful
// character, a text longer than the reader takes): the GraphML reader then
// hands the bytes from there to expat, whose outcome is the one that counts.
// An element it takes is one expat accepts and reports with the same names,
// attribute values and character data.
//
// One thread; the element is reused from one scan to the next, and its texts
// view the input or its own decoded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace knotwarden::io::internal {

// A text of a scanned element: bytes of the input, or of the element's
// decoded text where references or attribute whitespace changed it.
struct ScannedText {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool decoded = false;
};

struct ScannedData {
  ScannedText key;
  ScannedText text;
};

struct ScannedGraphMLElement {
  bool is_edge = false;
  bool has_id = false;  // an edge may have none
  ScannedText id;
  ScannedText source;  // edges only
  ScannedText target;
  // The first `data_count` entries belong to the current element.
  std::vector<ScannedData> data;
  std::size_t data_count = 0;
  std::size_t start = 0;  // offset of the element's '<', past the whitespace
  std::size_t end = 0;    // offset just past the element
  std::string decoded;

  std::string_view view(std::string_view input, ScannedText t) const {
    const std::string_view from = t.decoded ? std::string_view(decoded) : input;
    return from.substr(t.offset, t.size);
  }
};

// What the element may hold. The XML parser keeps every element and
// attribute name it meets and the structures of each nesting level it
// reached; an element whose names it has not met, or that nests deeper than
// it went, would have made it allocate, so the scan leaves such an element to
// it (the memory it counts stays what it would be without the scan).
struct GraphMLScanRules {
  bool node = false;  // `node` and `id` met, one level below free
  bool edge = false;  // `edge`, `id`, `source` and `target` met, as above
  bool edge_without_id = false;  // `edge`, `source` and `target` met, as above
  bool data = false;  // `data` and `key` met, two levels below free
  std::size_t max_text_bytes = 0;  // the longest text (whitespace runs too)
};

enum class GraphMLScan : std::uint8_t {
  kTaken,     // `element` holds it
  kUnmet,     // of the plain shape, but outside the rules' names or levels
  kRefused,   // not of the plain shape, or not complete in `input`
};

// Scans whitespace and one element at `input[pos]`.
GraphMLScan scan_graphml_element(std::string_view input, std::size_t pos, const GraphMLScanRules& rules,
                                 ScannedGraphMLElement& element);

// The raw `source` and `target` values of the edge start tag that `tag`
// begins with (`<edge` and a white space), and the tag's length; none where
// the tag is not complete within its first bytes or lacks an end. Nothing
// is checked or decoded: the values only say which places to load early.
struct EdgeEnds {
  std::string_view source;
  std::string_view target;
  std::size_t tag_size = 0;
};
std::optional<EdgeEnds> peek_edge_ends(std::string_view tag);

// The whitespace the scan takes between elements.
// (A carriage return there is white space to expat too, after it turned a
// line end into a line feed: the run it reports is never longer.)
inline bool is_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace knotwarden::io::internal
