#include "knotwarden/value/predicate/predicate_operand.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "knotwarden/value/uuid.hpp"

namespace knotwarden::value {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMaxShownChars = 64;

// Decodes the UTF-8 character at `pos`; a malformed byte reads as itself
// (one byte, code 0xFFFD) so that it is copied, never dropped.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + n > s.size()) return 0xFFFD;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace

bool operator==(const PredicateOperand& a, const PredicateOperand& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PredicateOperand::Kind::kString: return *a.as_string() == *b.as_string();
    case PredicateOperand::Kind::kNumber:
      return a.as_number()->kind == b.as_number()->kind && a.as_number()->bits == b.as_number()->bits;
    case PredicateOperand::Kind::kBool: return a.as_bool() == b.as_bool();
    case PredicateOperand::Kind::kUuid: return a.as_uuid() == b.as_uuid();
    case PredicateOperand::Kind::kNull: return true;
  }
  return false;
}

void write_operand_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  const bool plain = v == 0.0 || (mag >= 1e-6 && mag < 1e16);
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes "1.5e-07" / "1e+16"; the script form has no plus sign
  // and no leading zeros in the exponent.
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  if (exp.front() == '+') {
    exp.remove_prefix(1);
  } else if (exp.front() == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

void write_operand_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  std::size_t shown = 0;
  while (pos < text.size() && shown < kMaxShownChars) {
    std::size_t len = 1;
    const char32_t cp = decode_at(text, pos, len);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u00";
          out.push_back(kHex[(cp >> 4) & 0xF]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          out.append(text.substr(pos, len));
        }
    }
    pos += len;
    ++shown;
  }
  if (pos >= text.size()) {
    out.push_back('"');
    return;
  }
  std::size_t total = shown;
  while (pos < text.size()) {
    std::size_t len = 1;
    decode_at(text, pos, len);
    pos += len;
    ++total;
  }
  out += "\xE2\x80\xA6\" (";
  out += std::to_string(total);
  out += " chars)";
}

void write_json_scalar(std::string& out, const PredicateOperand& operand) {
  switch (operand.kind()) {
    case PredicateOperand::Kind::kString:
      write_operand_string(out, operand.as_string()->view());
      return;
    case PredicateOperand::Kind::kNumber: {
      const Number& n = *operand.as_number();
      if (n.is_int()) {
        out += std::to_string(n.int_value());
      } else {
        write_operand_float(out, n.float_value());
      }
      return;
    }
    case PredicateOperand::Kind::kBool:
      out += *operand.as_bool() ? "true" : "false";
      return;
    case PredicateOperand::Kind::kUuid:
      out += "UUID.from_string(\"";
      write_uuid(*operand.as_uuid(), out);
      out += "\")";
      return;
    case PredicateOperand::Kind::kNull:
      out += "()";
      return;
  }
}

std::string operand_text(const PredicateOperand& operand) {
  std::string out;
  write_json_scalar(out, operand);
  return out;
}

}  // namespace knotwarden::value
