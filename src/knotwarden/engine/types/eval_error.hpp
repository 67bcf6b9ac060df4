// EvalAltResult: what an evaluation step returns instead of a value when it
// does not complete normally: a failure, or a control-flow signal (break,
// return, exit). Always boxed and owned; the Display texts are what scripts
// see in caught errors. The kind says what failed: whoever hands an engine
// error on (to Python, into an error record) chooses by the kind, never by
// the text, which scripts control.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/types/parse_error.hpp"
#include "knotwarden/base/engine_error_kind.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/engine_result.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

// What an evaluation, a native call and every package function answer.
using EvalResult = EngineResult<Dynamic>;

// The kinds live in base, where the error area reads them too.
using EvalErrorKind = base::EngineErrorKind;

// One record for every variant; each variant uses the fields its
// constructor names (the rest stay empty).
struct EvalAltResult {
  EvalErrorKind kind = EvalErrorKind::ErrorRuntime;
  std::string text;       // the first text field (name, message, signature, type text ...)
  std::string text2;      // the second text field (source name, actual type, error object text)
  std::optional<ParseError> parse;
  Dynamic value;          // index, thrown, returned or exit value, terminate token
  std::uint64_t length = 0;
  std::int64_t index = 0;
  bool flag = false;      // LoopBreak: break (true) or continue (false); ErrorInFunctionCall: a closure's call
  std::vector<std::string> tokens;
  EvalError inner;
  Position pos;
  // How the message names custom types inside the value it shows (a thrown
  // value, a missing index); none: by their type paths.
  TypeNamer type_names = nullptr;

  // Display, with an optional source name (empty at every top-level use).
  std::string message(std::string_view source = {}) const;
  std::string debug() const;
  std::string_view variant_name() const;
};

EvalError make_eval_error(EvalErrorKind kind, Position pos = Position::none());
EvalError eval_error_with(EvalErrorKind kind, std::string text, std::string text2 = {},
                          Position pos = Position::none());
EvalError array_bounds(std::uint64_t length, std::int64_t index, Position pos);
EvalError string_bounds(std::uint64_t chars, std::int64_t index, Position pos);
EvalError bit_field_bounds(std::uint64_t bits, std::int64_t index, Position pos);
EvalError runtime_error(Dynamic value, Position pos = Position::none());
EvalError runtime_error_from_string(std::string message);
EvalError in_function_call(std::string fn_name, std::string source, EvalError inner, Position pos,
                           bool closure = false);
EvalError box_parse_error(ParseFailure failure);

// The arithmetic failures of decimal operators: "Addition overflow: a + b"
// and its kin, the operands in the decimal text form, without position.
enum class DecimalOp : std::uint8_t { Add, Subtract, Multiply, Divide, Modulo };
EvalError make_decimal_overflow(DecimalOp op, const base::Decimal& x, const base::Decimal& y);

Position error_position(const EvalAltResult& e);
void set_error_position(EvalAltResult& e, Position pos);
Position take_error_position(EvalAltResult& e);
void clear_error_position(EvalAltResult& e);
const EvalAltResult& innermost_error(const EvalAltResult& e);
bool is_control_flow(const EvalAltResult& e);
bool is_catchable(const EvalAltResult& e);
bool is_system_error(const EvalAltResult& e);
// Adds the error's fields to a catch map ("error" and the variant's keys).
void dump_error_fields(const EvalAltResult& e, Map& map);

}  // namespace knotwarden::engine
