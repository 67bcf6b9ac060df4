/*
 * Builds the front end's error values and turns them into text. Each error type has two
 * renderings: message() gives the sentence a script author reads, and debug() gives the kind's
 * name with its payloads. A LexError enters through lex_error_to_parse_error_kind, which wraps or
 * translates it into a ParseError; ParseFailure then pairs that with a position and appends the
 * position to the message. The fields a, b and number mean something different for each kind, so a
 * builder's caller, message() and debug() must agree on what a kind stores where.
 */
#include "knotwarden/engine/types/parse_error.hpp"

#include <array>
#include <string_view>

#include "knotwarden/engine/types/identifier.hpp"

namespace knotwarden::engine {

namespace {

std::string or_default(const std::string& s, const char* fallback) {
  return s.empty() ? std::string(fallback) : s;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind here.
std::string LexError::message() const {
  switch (kind) {
    case Kind::UnexpectedInput: return "Unexpected '" + text + "'";
    case Kind::UnterminatedString: return "Open string is not terminated";
    case Kind::StringTooLong: return "String is too long (max " + std::to_string(limit) + ")";
    case Kind::MalformedEscapeSequence: return "Invalid escape sequence: '" + text + "'";
    // A non-empty description replaces the whole sentence, and text is then not shown.
    case Kind::MalformedNumber: return description.empty() ? "Invalid number: '" + text + "'" : description;
    case Kind::MalformedChar: return "Invalid character: '" + text + "'";
    case Kind::MalformedIdentifier: return "Variable name is not proper: '" + text + "'";
    case Kind::ImproperSymbol:
      return description.empty() ? "Invalid symbol encountered: '" + text + "'" : description;
    case Kind::Runtime: return text;
  }
  // Reached only when kind holds a value outside the enumerators.
  return text;
}

std::string LexError::debug() const {
  // Indexed by the enumerator's value, so the names must stay in the order of LexError::Kind:
  // StringTooLong is 2 and finds the third name.
  static constexpr std::array<std::string_view, 9> kNames = {
      "UnexpectedInput", "UnterminatedString", "StringTooLong",   "MalformedEscapeSequence",
      "MalformedNumber", "MalformedChar",      "MalformedIdentifier", "ImproperSymbol",
      "Runtime"};
  std::string out(kNames[static_cast<std::size_t>(kind)]);
  switch (kind) {
    case Kind::UnterminatedString: return out;
    case Kind::StringTooLong: return out + "(" + std::to_string(limit) + ")";
    case Kind::ImproperSymbol: return out + "(\"" + text + "\", \"" + description + "\")";
    // The payload goes between the quotes as it is, without escaping.
    default: return out + "(\"" + text + "\")";
  }
}

// The table follows the order of ParseError::Kind, and a kind added or moved there must be added
// or moved here too: MissingToken is 3 and finds the fourth name. The returned view points at a
// string literal, so it stays valid for the whole run.
std::string_view parse_error_kind_name(ParseError::Kind kind) {
  static constexpr std::array<std::string_view, 38> kNames = {
      "UnexpectedEOF", "BadInput", "UnknownOperator", "MissingToken", "MissingSymbol",
      "MalformedCallExpr", "MalformedIndexExpr", "MalformedInExpr", "MalformedCapture",
      "DuplicatedProperty", "DuplicatedSwitchCase", "DuplicatedVariable",
      "WrongSwitchIntegerCase", "WrongSwitchDefaultCase", "WrongSwitchCaseCondition",
      "PropertyExpected", "VariableExpected", "ForbiddenVariable", "Reserved", "MismatchedType",
      "ExprExpected", "WrongDocComment", "WrongFnDefinition", "FnDuplicatedDefinition",
      "FnMissingName", "FnMissingParams", "FnDuplicatedParam", "FnMissingBody", "WrongExport",
      "AssignmentToConstant", "AssignmentToInvalidLHS", "VariableExists", "VariableUndefined",
      "ModuleUndefined", "ExprTooDeep", "TooManyFunctions", "LiteralTooLarge", "LoopBreak"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string ParseError::message() const {
  using K = Kind;
  switch (kind) {
    case K::UnexpectedEOF: return "Script is incomplete";
    case K::BadInput: return lex.message();
    case K::UnknownOperator: return "Unknown operator: '" + a + "'";
    // The second payload continues the sentence: ";" and "to end the statement" give "Expecting
    // ';' to end the statement".
    case K::MissingToken: return "Expecting '" + a + "' " + b;
    // For the kinds that go through or_default the payload is the entire message, not a part of
    // one; an empty payload selects the general text.
    case K::MissingSymbol: return or_default(a, "Expecting a symbol");
    case K::MalformedCallExpr: return or_default(a, "Invalid expression in function call arguments");
    case K::MalformedIndexExpr: return or_default(a, "Invalid index in indexing expression");
    case K::MalformedInExpr: return or_default(a, "Invalid 'in' expression");
    case K::MalformedCapture: return or_default(a, "Invalid capturing");
    case K::DuplicatedProperty: return "Duplicated property for object map literal: " + a;
    case K::DuplicatedSwitchCase: return "Duplicated switch case";
    case K::DuplicatedVariable: return "Duplicated variable name: " + a;
    case K::WrongSwitchIntegerCase: return "Numeric switch case cannot follow a range case";
    case K::WrongSwitchDefaultCase: return "Default switch case must be the last";
    case K::WrongSwitchCaseCondition: return "This switch case cannot have a condition";
    case K::PropertyExpected: return "Expecting name of a property";
    case K::VariableExpected: return "Expecting name of a variable";
    case K::ForbiddenVariable: return "Forbidden variable name: " + a;
    case K::Reserved:
      return is_identifier_text(a) ? "'" + a + "' is a reserved keyword"
                                   : "'" + a + "' is a reserved symbol";
    case K::MismatchedType: return "Expecting " + a + ", not " + b;
    case K::ExprExpected: return "Expecting " + a + " expression";
    case K::WrongDocComment:
      return "Doc-comment must be followed immediately by a function definition";
    case K::WrongFnDefinition:
      return "Function definitions must be at global level and cannot be inside a block or "
             "another function";
    case K::FnDuplicatedDefinition: {
      // With a = "f", the numbers 0, 1 and 3 give "Function f with no parameters already exists",
      // "... 1 parameter already exists" and "... 3 parameters already exists".
      std::string tail = number == 0   ? "no parameters already exists"
                         : number == 1 ? "1 parameter already exists"
                                       : std::to_string(number) + " parameters already exists";
      return "Function " + a + " with " + tail;
    }
    case K::FnMissingName: return "Expecting function name in function declaration";
    case K::FnMissingParams: return "Expecting parameters for function " + a;
    // The function's name is in a and the parameter's in b, the reverse of their order in the
    // sentence.
    case K::FnDuplicatedParam: return "Duplicated parameter " + b + " for function " + a;
    case K::FnMissingBody:
      return a.empty() ? "Expecting body statement block for anonymous function"
                       : "Expecting body statement block for function " + a;
    case K::WrongExport: return "Export statement can only appear at global level";
    case K::AssignmentToConstant:
      return a.empty() ? "Cannot assign to a constant value" : "Cannot assign to constant " + a;
    case K::AssignmentToInvalidLHS: return or_default(a, "Expression cannot be assigned to");
    case K::VariableExists: return "Variable already defined: " + a;
    case K::VariableUndefined: return "Undefined variable: " + a;
    case K::ModuleUndefined: return "Undefined module: " + a;
    case K::ExprTooDeep: return "Expression exceeds maximum complexity";
    case K::TooManyFunctions: return "Number of functions defined exceeds maximum limit";
    case K::LiteralTooLarge:
      return a + " exceeds the maximum limit (" + std::to_string(number) + ")";
    case K::LoopBreak: return "Break statement should only be used inside a loop";
  }
  return {};
}

// A kind that is not listed falls to the default and prints a even when it is empty, as in
// MissingSymbol(""); a new kind without payload belongs in the list that returns the bare name.
std::string ParseError::debug() const {
  std::string out(parse_error_kind_name(kind));
  using K = Kind;
  switch (kind) {
    // Nests the lexer's own form, as in BadInput(UnterminatedString).
    case K::BadInput: return out + "(" + lex.debug() + ")";
    case K::MissingToken:
    case K::MismatchedType:
    case K::FnDuplicatedParam: return out + "(\"" + a + "\", \"" + b + "\")";
    case K::FnDuplicatedDefinition:
    case K::LiteralTooLarge: return out + "(\"" + a + "\", " + std::to_string(number) + ")";
    case K::UnexpectedEOF: case K::DuplicatedSwitchCase: case K::WrongSwitchIntegerCase:
    case K::WrongSwitchDefaultCase: case K::WrongSwitchCaseCondition: case K::PropertyExpected:
    case K::VariableExpected: case K::WrongDocComment: case K::WrongFnDefinition:
    case K::FnMissingName: case K::WrongExport: case K::ExprTooDeep: case K::TooManyFunctions:
    case K::LoopBreak:
      return out;
    default: return out + "(\"" + a + "\")";
  }
}

ParseFailure::~ParseFailure() = default;

std::string ParseFailure::message() const {
  std::string out = error_->message();
  if (!pos_.is_none()) {
    out += " (";
    pos_.append_display(out);
    out += ')';
  }
  return out;
}

ParseFailure make_parse_error(ParseError error, Position pos) {
  return ParseFailure(std::move(error), pos);
}

// Leaves the payloads empty, which suits kinds with a fixed sentence or a fallback text; a kind
// that names something needs the overload taking a ParseError.
ParseFailure make_parse_error(ParseError::Kind kind, Position pos) {
  ParseError e;
  e.kind = kind;
  return ParseFailure(std::move(e), pos);
}

ParseError lex_error_to_parse_error_kind(const LexError& error) {
  ParseError e;
  if (error.kind == LexError::Kind::StringTooLong) {
    e.kind = ParseError::Kind::LiteralTooLarge;
    e.a = "Length of string";
    // The limit moves to number, so a limit of 100 reads "Length of string exceeds the maximum
    // limit (100)" rather than the lexer's "String is too long (max 100)".
    e.number = error.limit;
  } else {
    e.kind = ParseError::Kind::BadInput;
    e.lex = error;
  }
  return e;
}

// A LexError carries no position, so the caller supplies it.
ParseFailure make_parse_error_from_lex_error(const LexError& error, Position pos) {
  return ParseFailure(lex_error_to_parse_error_kind(error), pos);
}

ParseError missing_token(std::string token, std::string description) {
  return parse_error_with(ParseError::Kind::MissingToken, std::move(token), std::move(description));
}

// Leaves number and lex at their defaults; a kind that shows either needs it set on the result.
ParseError parse_error_with(ParseError::Kind kind, std::string a, std::string b) {
  ParseError e;
  e.kind = kind;
  e.a = std::move(a);
  e.b = std::move(b);
  return e;
}

// A non-empty description becomes the full message; with an empty one, message() quotes the symbol
// in a general sentence.
LexError improper_symbol(std::string symbol, std::string description) {
  LexError e;
  e.kind = LexError::Kind::ImproperSymbol;
  e.text = std::move(symbol);
  e.description = std::move(description);
  return e;
}

}  // namespace knotwarden::engine
