/*
 * Turns JSON text into a node tree by recursive descent, and such a tree into a plain value. The
 * three entry points run the same parser and differ in whether escape-free texts are viewed and
 * whether integers beyond int64 are collected. The parsing steps share one offset: a step starts
 * with it on its first byte and, on success, leaves it just past what it consumed. The first error
 * travels up unchanged through the callers. Whitespace is skipped by the caller, before a value is
 * parsed.
 */
#include "knotwarden/value/forms/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

namespace {

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a decimal number whose conversion left the float range lies
// above it (an overflow) rather than below (an underflow, read as zero):
// the power of ten of its first nonzero digit decides. `mantissa` holds the
// integer and fraction digits without the point, `int_digits` how many of
// them precede it.
bool decimal_overflows(std::string_view mantissa, std::size_t int_digits,
                       std::int64_t exponent) noexcept {
  std::size_t first = 0;
  while (first < mantissa.size() && (mantissa[first] == '0' || mantissa[first] == '.')) ++first;
  // Count only digits before `first` to place it.
  std::size_t digits_before = 0;
  for (std::size_t i = 0; i < first; ++i) {
    if (mantissa[i] != '.') ++digits_before;
  }
  // For 1e400 this is 1 - 1 - 0 + 400 = 400, an overflow. For 0.001e-400 three zeros precede the
  // first nonzero digit, giving 1 - 1 - 3 - 400 = -403, an underflow. The sign alone is enough
  // because the caller asks only after the conversion has left the float range.
  const auto power = static_cast<std::int64_t>(int_digits) - 1 -
                     static_cast<std::int64_t>(digits_before) + exponent;
  return power > 0;
}

class JsonParser {
 public:
  JsonParser(std::string_view text, std::size_t limit, bool borrow,
             std::vector<std::string>* wide_integers = nullptr) noexcept
      : text_(text), limit_(limit), borrow_(borrow), wide_integers_(wide_integers) {}

  std::expected<JsonNode, JsonParseError> parse_document() {
    skip_space();
    auto node = parse_value(0);
    if (!node) return node;
    skip_space();
    // In "1 2" the value ends at offset 1, the space is skipped, and the error names offset 2.
    if (pos_ < text_.size()) return fail(kJsonTrailingText, pos_);
    return node;
  }

 private:
  using NodeResult = std::expected<JsonNode, JsonParseError>;

  static std::unexpected<JsonParseError> fail(std::string_view message, std::size_t at) {
    return std::unexpected(JsonParseError{message, at});
  }

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // Does no bounds check, so callers must have ruled out at_end() first.
  char peek() const noexcept { return text_[pos_]; }
  void skip_space() noexcept {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  NodeResult parse_value(std::size_t depth) {
    if (at_end()) return fail(kJsonUnexpectedEnd, text_.size());
    switch (peek()) {
      case '"': {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        return JsonNode::string(std::move(*s));
      }
      case '[':
        return parse_array(depth);
      case '{':
        return parse_object(depth);
      case 't':
        return parse_literal("true", JsonNode::boolean(true));
      case 'f':
        return parse_literal("false", JsonNode::boolean(false));
      case 'n':
        return parse_literal("null", JsonNode::null());
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number();
        return fail(kJsonUnexpectedCharacter, pos_);
    }
  }

  NodeResult parse_literal(std::string_view word, JsonNode node) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past it. Letters after a full word, as in "truex", are left for the caller's separator or
    // trailing-text check to refuse.
    if (text_.substr(pos_, word.size()) != word) return fail(kJsonInvalidLiteral, pos_);
    pos_ += word.size();
    return node;
  }

  std::size_t skip_digits() noexcept {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    return pos_ - start;
  }

  // Walks the grammar first and converts afterwards, because from_chars follows its own rules on
  // what a number looks like. The walk also records where the integer digits and the mantissa end,
  // which the overflow decision needs later.
  NodeResult parse_number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t int_digits = skip_digits();
    if (int_digits == 0) return fail(kJsonInvalidNumber, pos_);
    // A single 0 passes, while 01 has two integer digits with a leading zero and fails. The offset
    // reported is the one after the digits.
    if (int_digits > 1 && text_[int_start] == '0') return fail(kJsonInvalidNumber, pos_);
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (skip_digits() == 0) return fail(kJsonInvalidNumber, pos_);
    }
    const std::size_t mantissa_end = pos_;
    std::int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      bool negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        negative = peek() == '-';
        ++pos_;
      }
      const std::size_t exp_start = pos_;
      if (skip_digits() == 0) return fail(kJsonInvalidNumber, pos_);
      // Saturates: only the sign and rough size matter past the float range.
      for (std::size_t i = exp_start; i < pos_ && exponent < 100000; ++i) {
        // For e123456789 the loop stops at 123456. A step starts below 100000, so the result stays
        // under 1000000 and cannot overflow however many digits are written.
        exponent = exponent * 10 + (text_[i] - '0');
      }
      if (negative) exponent = -exponent;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      std::int64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc::result_out_of_range && wide_integers_ != nullptr) {
        // This conversion only tests whether the integer fits the float64 range; the double itself
        // is dropped. 9223372036854775808 fits, so its text is collected and the node holds NaN,
        // which lets a reader pair the NaN nodes with the texts in order. Texts collected before a
        // later parse error stay in the caller's vector.
        double d = 0.0;
        if (std::from_chars(first, last, d).ec != std::errc{}) return fail(kJsonFloatOutOfRange, start);
        wide_integers_->emplace_back(first, last);
        return JsonNode::float64(std::numeric_limits<double>::quiet_NaN());
      }
      if (r.ec != std::errc{} || r.ptr != last) return fail(kJsonIntegerOutOfRange, start);
      return JsonNode::integer(v);
    }
    double d = 0.0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow with the same error code, so the digits have to
      // tell them apart. The mantissa starts after the sign, as the digit count expects.
      const std::string_view mantissa = text_.substr(int_start, mantissa_end - int_start);
      if (decimal_overflows(mantissa, int_digits, exponent)) {
        return fail(kJsonFloatOutOfRange, start);
      }
      // An underflow keeps its sign: -1e-400 reads as -0.0.
      d = text_[start] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != last) {
      return fail(kJsonInvalidNumber, pos_);  // not reached: the grammar was checked above
    }
    if (std::isinf(d)) return fail(kJsonFloatOutOfRange, start);
    return JsonNode::float64(d);
  }

  // Four hexadecimal digits at the offset; the offset moves past them.
  std::expected<char32_t, JsonParseError> parse_hex4() {
    const std::size_t start = pos_;
    // pos_ never exceeds the text size, so the subtraction cannot wrap around.
    if (text_.size() - pos_ < 4) return fail(kJsonInvalidUnicodeEscape, start);
    char32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = hex_digit(text_[pos_ + i]);
      if (h < 0) return fail(kJsonInvalidUnicodeEscape, start);
      // For 00E9 the unit goes 0, 0, 14, 233.
      unit = unit * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return unit;
  }

  // The character of a \u escape whose "\u" has been read, a surrogate pair
  // combined.
  std::expected<char32_t, JsonParseError> parse_unicode_escape() {
    auto unit = parse_hex4();
    if (!unit) return unit;
    if (*unit < 0xD800 || *unit > 0xDFFF) return unit;
    // A low surrogate cannot come first; only a high one, D800 to DBFF, goes on to look for its
    // partner.
    if (*unit >= 0xDC00) return fail(kJsonUnpairedSurrogate, pos_);
    if (text_.substr(pos_, 2) != "\\u") return fail(kJsonUnpairedSurrogate, pos_);
    pos_ += 2;
    auto low = parse_hex4();
    if (!low) return low;
    if (*low < 0xDC00 || *low > 0xDFFF) return fail(kJsonUnpairedSurrogate, pos_);
    // For D83D followed by DE00, 0x3D shifted by ten bits is 0xF400 and the low part is 0x200,
    // which gives 0x1F600.
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
  }

  // A text without escapes is copied once (or viewed, when borrowing);
  // one with escapes is built up first.
  std::expected<JsonText, JsonParseError> parse_string() {
    ++pos_;  // the opening quote
    const std::size_t start = pos_;
    while (!at_end()) {
      // The unsigned cast matters where char is signed: UTF-8 bytes of 0x80 and above would be
      // negative there and be taken for control characters.
      const auto c = static_cast<unsigned char>(peek());
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++pos_;
    }
    if (!at_end() && peek() == '"') {
      const std::string_view plain = text_.substr(start, pos_ - start);
      ++pos_;
      return borrow_ ? JsonText::borrowed(plain) : JsonText::owned(plain);
    }
    // The scan stopped at an escape, a control character or the end of the text. Going back to the
    // start lets the slower pass copy the prefix too and report the exact error. Its result is
    // owned even when borrowing, since the decoded text exists nowhere in the input.
    pos_ = start;
    auto built = parse_escaped_string();
    if (!built) return std::unexpected(built.error());
    return JsonText::owned(*built);
  }

  std::expected<std::string, JsonParseError> parse_escaped_string() {
    std::string out;
    while (true) {
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      // Has to precede the peek below, which would otherwise read past the end.
      if (at_end()) return fail(kJsonUnterminatedString, text_.size());
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') return fail(kJsonControlCharacter, pos_);
      ++pos_;
      if (at_end()) return fail(kJsonInvalidEscape, pos_);
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
        case '/':
        case '\\':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = parse_unicode_escape();
          if (!cp) return std::unexpected(cp.error());
          base::append_utf8(out, *cp);
          break;
        }
        default:
          // pos_ has already moved past the escape letter, so one less points at the letter
          // itself.
          return fail(kJsonInvalidEscape, pos_ - 1);
      }
    }
  }

  enum class Next : std::uint8_t { kComma, kClose, kNeither };

  // After an element: a comma or the closing bracket is consumed; anything
  // else stays for the caller to report.
  Next after_element(char close) noexcept {
    skip_space();
    if (at_end()) return Next::kNeither;
    const char c = peek();
    if (c != ',' && c != close) return Next::kNeither;
    ++pos_;
    return c == close ? Next::kClose : Next::kComma;
  }

  NodeResult parse_array(std::size_t depth) {
    // `depth` counts the containers already open around this one. With a limit of 1, [1] is
    // accepted and [[1]] is refused at the inner bracket; with a limit of 0 only scalars pass.
    if (depth >= limit_) return fail(kJsonNestedTooDeeply, pos_);
    ++pos_;
    skip_space();
    JsonArray items;
    if (!at_end() && peek() == ']') {
      ++pos_;
      return JsonNode::array(std::move(items));
    }
    while (true) {
      skip_space();
      // After a comma a value is required, so [1,] fails here at offset 3, where the closing
      // bracket is an unexpected character.
      auto item = parse_value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
      const Next next = after_element(']');
      if (next == Next::kClose) return JsonNode::array(std::move(items));
      if (next == Next::kNeither) return fail(kJsonExpectedArraySeparator, pos_);
    }
  }

  NodeResult parse_object(std::size_t depth) {
    if (depth >= limit_) return fail(kJsonNestedTooDeeply, pos_);
    ++pos_;
    skip_space();
    JsonObject members;
    if (!at_end() && peek() == '}') {
      ++pos_;
      return JsonNode::object(std::move(members));
    }
    while (true) {
      skip_space();
      // Also refuses a trailing comma: in {"a":1,} the closing brace stands where a quote is
      // needed.
      if (at_end() || peek() != '"') return fail(kJsonExpectedKey, pos_);
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_space();
      if (at_end() || peek() != ':') return fail(kJsonExpectedColon, pos_);
      ++pos_;
      skip_space();
      auto value = parse_value(depth + 1);
      if (!value) return value;
      members.push_back(JsonMember{std::move(*key), std::move(*value)});
      const Next next = after_element('}');
      if (next == Next::kClose) return JsonNode::object(std::move(members));
      if (next == Next::kNeither) return fail(kJsonExpectedObjectSeparator, pos_);
    }
  }

  std::string_view text_;
  std::size_t limit_;
  bool borrow_;
  std::vector<std::string>* wide_integers_;  // none: a wide integer is an error
  std::size_t pos_ = 0;
};

}  // namespace

std::string JsonParseError::display() const {
  std::string out(message);
  out += " at byte ";
  out += std::to_string(offset);
  return out;
}

std::expected<JsonNode, JsonParseError> parse_json_text(std::string_view text,
                                                        std::size_t nesting_limit) {
  return JsonParser(text, nesting_limit, false).parse_document();
}

std::expected<JsonNode, JsonParseError> parse_json_text_keeping_wide_integers(
    std::string_view text, std::size_t nesting_limit, std::vector<std::string>& wide_integers) {
  return JsonParser(text, nesting_limit, false, &wide_integers).parse_document();
}

std::expected<JsonNode, JsonParseError> parse_json_text_borrowing(std::string_view text,
                                                                  std::size_t nesting_limit) {
  return JsonParser(text, nesting_limit, true).parse_document();
}

Value json_node_to_value(JsonNode&& node) {
  switch (node.kind()) {
    case JsonKind::Null:
      return Value::null();
    case JsonKind::Bool:
      return Value::boolean(*node.as_bool());
    case JsonKind::Int:
      return Value::integer(*node.as_int());
    case JsonKind::Float: {
      const double d = *node.as_float();
      // The comparison is true for -0.0 as well, which is how the sign is dropped. NaN compares
      // unequal and passes through, so a marker for a wide integer stays NaN in the value.
      return Value::float64(d == 0.0 ? 0.0 : d);
    }
    case JsonKind::String:
      return string_value_from_text(node.as_string()->view());
    case JsonKind::Array: {
      JsonArray& items = *node.as_array();
      ValueList list;
      list.reserve(items.size());
      for (JsonNode& item : items) list.push_back(json_node_to_value(std::move(item)));
      return Value::list(std::move(list));
    }
    case JsonKind::Object: {
      JsonObject& members = *node.as_object();
      PropertyMap map = new_object_map(members.size());
      for (JsonMember& m : members) {
        // Members go in by document order, so {"a":1,"b":2,"a":3} becomes a = 3 followed by b = 2.
        map.insert(ShortString(m.key.view()), json_node_to_value(std::move(m.value)));
      }
      return Value::object(std::move(map));
    }
  }
  return Value::null();
}

}  // namespace knotwarden::value
