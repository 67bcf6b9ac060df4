// The front end's failure vocabulary: LexError (tokenizer failures, carried
// in LexError tokens), ParseError (the 38 kinds of parse failure) and
// ParseFailure (a kind with the position where it was found). The message
// texts reach script authors and are part of the interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

struct LexError {
  enum class Kind : std::uint8_t {
    UnexpectedInput,
    UnterminatedString,
    StringTooLong,
    MalformedEscapeSequence,
    MalformedNumber,
    MalformedChar,
    MalformedIdentifier,
    ImproperSymbol,
    Runtime,
  };
  Kind kind = Kind::Runtime;
  std::string text;         // the payload string (symbol for ImproperSymbol)
  std::string description;  // ImproperSymbol only
  std::uint64_t limit = 0;  // StringTooLong only

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const LexError&, const LexError&) = default;
};

struct ParseError {
  enum class Kind : std::uint8_t {
    UnexpectedEOF, BadInput, UnknownOperator, MissingToken, MissingSymbol,
    MalformedCallExpr, MalformedIndexExpr, MalformedInExpr, MalformedCapture,
    DuplicatedProperty, DuplicatedSwitchCase, DuplicatedVariable, WrongSwitchIntegerCase,
    WrongSwitchDefaultCase, WrongSwitchCaseCondition, PropertyExpected, VariableExpected,
    ForbiddenVariable, Reserved, MismatchedType, ExprExpected, WrongDocComment,
    WrongFnDefinition, FnDuplicatedDefinition, FnMissingName, FnMissingParams,
    FnDuplicatedParam, FnMissingBody, WrongExport, AssignmentToConstant,
    AssignmentToInvalidLHS, VariableExists, VariableUndefined, ModuleUndefined, ExprTooDeep,
    TooManyFunctions, LiteralTooLarge, LoopBreak,
  };
  Kind kind = Kind::UnexpectedEOF;
  std::string a;            // first string payload
  std::string b;            // second string payload
  std::uint64_t number = 0; // FnDuplicatedDefinition parameters, LiteralTooLarge limit
  LexError lex;             // BadInput

  std::string message() const;
  std::string debug() const;
};

std::string_view parse_error_kind_name(ParseError::Kind kind);

// A boxed kind and its position: the error result of every parse function.
class ParseFailure {
 public:
  ParseFailure(ParseError error, Position pos)
      : error_(std::make_unique<ParseError>(std::move(error))), pos_(pos) {}
  ParseFailure(ParseFailure&&) noexcept = default;
  ParseFailure& operator=(ParseFailure&&) noexcept = default;
  // Out of line: a parse result's destruction, met on every reader's way
  // out, is then small enough to be inlined where its value was taken.
  ~ParseFailure();

  const ParseError& error() const { return *error_; }
  ParseError::Kind kind() const { return error_->kind; }
  Position position() const { return pos_; }
  // The kind's message, then " (line L, position P)" unless the position is none.
  std::string message() const;

 private:
  std::unique_ptr<ParseError> error_;
  Position pos_;
};

ParseFailure make_parse_error(ParseError error, Position pos);
ParseFailure make_parse_error(ParseError::Kind kind, Position pos);
// StringTooLong becomes LiteralTooLarge("Length of string", limit); every
// other lexer error becomes BadInput holding it.
ParseError lex_error_to_parse_error_kind(const LexError& error);
ParseFailure make_parse_error_from_lex_error(const LexError& error, Position pos);

// Short builders for the kinds with payloads.
ParseError missing_token(std::string token, std::string description);
ParseError parse_error_with(ParseError::Kind kind, std::string a, std::string b = {});
LexError improper_symbol(std::string symbol, std::string description);

}  // namespace knotwarden::engine
