/*
 * Compares literal operands and turns them into script text. write_json_scalar picks the form by
 * the operand's kind and appends to the caller's string, handing floats and strings to their own
 * writers; operand_text runs it on a fresh string. The writers append without clearing, so a
 * longer text can be built piece by piece.
 */
#include "knotwarden/value/predicate/predicate_operand.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::value {
bool operator==(const PredicateOperand& a, const PredicateOperand& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PredicateOperand::Kind::kString: return *a.as_string() == *b.as_string();
    case PredicateOperand::Kind::kNumber:
      // Integer 1 and float 1.0 differ here because the kinds differ, and a NaN equals another
      // with the same bits, which a numeric comparison would deny.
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
  // This range also keeps the plain form within buf: 1e300 written plainly would need 301 digits,
  // while its exponent form takes a few characters.
  const bool plain = v == 0.0 || (mag >= 1e-6 && mag < 1e16);
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // A whole float such as 2 comes out of to_chars as "2"; the suffix keeps it distinct from the
    // integer 2.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes "1.5e-07" / "1e+16"; the script form has no plus sign
  // and no leading zeros in the exponent.
  out += text.substr(0, e + 1);
  // For 1.5e-07 the part after "e" is "-07": the minus is copied, then one zero is dropped, giving
  // 1.5e-7. The loop stops at one digit, so the exponent cannot become empty.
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

void write_operand_string(std::string& out, std::string_view text) { write_script_string(out, text); }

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
