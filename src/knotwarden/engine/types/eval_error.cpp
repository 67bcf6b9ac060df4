/*
 * Builds boxed error records, sorts them into classes and renders them as display text, debug text
 * or map entries. Each factory starts from make_eval_error and fills the fields its kind uses. The
 * kind alone settles what text, text2, value or flag means, so the factories, message(), debug()
 * and dump_error_fields must agree on it. A wrapper owns the error it wraps through inner; both
 * renderers follow that chain by recursion, innermost_error by a loop. The kind's number matters
 * too, since it indexes the name table and decides the three class tests at the end.
 */
#include "knotwarden/engine/types/eval_error.hpp"

#include <array>

namespace knotwarden::engine {

namespace {

// Indexed by the number of the kind, so the order must be that of EvalErrorKind: slot 23 is
// ErrorArithmetic, 31 ErrorRuntime, 34 Exit. A kind added in the middle shifts the later names and
// also the ranges tested in is_control_flow, is_catchable and is_system_error.
constexpr std::array<std::string_view, 35> kNames = {
    "ErrorSystem", "ErrorParsing", "ErrorVariableExists", "ErrorForbiddenVariable",
    "ErrorVariableNotFound", "ErrorPropertyNotFound", "ErrorIndexNotFound", "ErrorFunctionNotFound",
    "ErrorModuleNotFound", "ErrorInFunctionCall", "ErrorInModule", "ErrorUnboundThis",
    "ErrorMismatchDataType", "ErrorMismatchOutputType", "ErrorIndexingType", "ErrorArrayBounds",
    "ErrorStringBounds", "ErrorBitFieldBounds", "ErrorFor", "ErrorDataRace",
    "ErrorNonPureMethodCallOnConstant", "ErrorAssignmentToConstant", "ErrorDotExpr",
    "ErrorArithmetic", "ErrorTooManyOperations", "ErrorTooManyVariables", "ErrorTooManyModules",
    "ErrorStackOverflow", "ErrorDataTooLarge", "ErrorTerminated", "ErrorCustomSyntax",
    "ErrorRuntime", "LoopBreak", "Return", "Exit"};

int tag(const EvalAltResult& e) { return static_cast<int>(e.kind); }

// Words the array and string cases alike, with separate forms for none, one and many. ("Array",
// "element", 3, 5) gives "Array index 5 out of bounds: only 3 elements in array"; with length 0
// the end is "array is empty".
std::string bounds(const char* what, const char* unit, std::uint64_t length, std::int64_t index) {
  std::string out = std::string(what) + " index " + std::to_string(index) + " out of bounds: ";
  // The string_view makes this a comparison of characters; two plain const char* would be compared
  // by address.
  if (length == 0) return out + std::string(what == std::string_view("Array") ? "array" : "string") + " is empty";
  if (length == 1) return out + "only 1 " + unit + " in " + (what == std::string_view("Array") ? "array" : "string");
  return out + "only " + std::to_string(length) + " " + unit + "s in " +
         (what == std::string_view("Array") ? "array" : "string");
}

// An empty string stands for an unknown side, and actual is tested first. Expected "int" and
// actual "bool" give "Data type incorrect: bool (expecting int)"; without the actual type it is
// "Data type incorrect, expecting int".
std::string mismatch(const char* head, const std::string& expected, const std::string& actual) {
  if (actual.empty()) return std::string(head) + ", expecting " + expected;
  if (expected.empty()) return std::string(head) + ": " + actual;
  return std::string(head) + ": " + actual + " (expecting " + expected + ")";
}

// Tells whether a thrown value has nothing to show, so that message() can leave out the colon and
// the value. Shared wrappers are peeled off first, however many are nested, so a shared empty
// string counts as empty too.
bool is_empty_runtime_value(const Dynamic& v) {
  const Dynamic* inner = &v;
  while (inner->tag() == DynamicTag::Shared) inner = &inner->as_shared().value;
  return inner->tag() == DynamicTag::Unit || (inner->tag() == DynamicTag::Str && inner->as_string().empty());
}

}  // namespace

// The subscript does no range check: kind must be a number from 0 to 34.
std::string_view EvalAltResult::variant_name() const { return kNames[static_cast<std::size_t>(kind)]; }

// The switch writes the body, then the source and the position of this level are appended, and NUL
// bytes are replaced last. Wrappers put the complete message of their inner error first, so the
// text reads from the innermost failure outwards and each level carries its own position.
std::string EvalAltResult::message(std::string_view source) const {
  using K = EvalErrorKind;
  std::string out;
  switch (kind) {
    case K::ErrorSystem: out = text.empty() ? text2 : text + ": " + text2; break;
    case K::ErrorParsing: out = "Syntax error: " + (parse ? parse->message() : std::string()); break;
    case K::ErrorVariableExists: out = "Variable already defined: " + text; break;
    case K::ErrorForbiddenVariable: out = "Forbidden variable name: " + text; break;
    case K::ErrorVariableNotFound: out = "Variable not found: " + text; break;
    case K::ErrorPropertyNotFound: out = "Property not found: " + text; break;
    case K::ErrorIndexNotFound: out = "Invalid index: " + display_dynamic(value, type_names); break;
    case K::ErrorFunctionNotFound: out = "Function not found: " + text; break;
    case K::ErrorModuleNotFound: out = "Module not found: " + text; break;
    // text2 is passed down as the source of the inner message and named again here. A stack
    // overflow inside f, called with source "lib", reads "Stack overflow @ 'lib'" and on the next
    // line "in call to function 'f' (from 'lib')", positions left out.
    case K::ErrorInFunctionCall:
      // Appended in place: a failure deep in a recursion nests one of these
      // per call level.
      if (inner) out = inner->message(text2);
      // The 80 covers the fixed words of this level, at most 33 characters, plus the 45 that the
      // tail below asks for besides the source name. The later reserve then finds its room already
      // made.
      out.reserve(out.size() + text.size() + text2.size() + source.size() + 80);
      if (flag) {
        out += "\nin closure call";
      } else {
        out += "\nin call to function '";
        out += text;
        out += '\'';
      }
      if (!text2.empty()) {
        out += " (from '";
        out += text2;
        out += "')";
      }
      break;
    case K::ErrorInModule:
      out = inner ? inner->message() : std::string();
      out += text.empty() ? "\nin module" : "\nin module '" + text + "'";
      break;
    case K::ErrorUnboundThis: out = "'this' not bound"; break;
    case K::ErrorMismatchDataType: out = mismatch("Data type incorrect", text, text2); break;
    case K::ErrorMismatchOutputType: out = mismatch("Output type incorrect", text, text2); break;
    case K::ErrorIndexingType: out = "Indexer unavailable: " + text; break;
    case K::ErrorArrayBounds: out = bounds("Array", "element", length, index); break;
    case K::ErrorStringBounds: out = bounds("String", "character", length, index); break;
    case K::ErrorBitFieldBounds:
      out = "Bit-field index " + std::to_string(index) + " out of bounds: only " + std::to_string(length) +
            " bits in bit-field";
      break;
    case K::ErrorFor: out = "For loop expects iterable type"; break;
    case K::ErrorDataRace: out = text.empty() ? "Data race detected" : "Data race detected on variable '" + text + "'"; break;
    case K::ErrorNonPureMethodCallOnConstant:
      // Accessors arrive here under internal names: the two indexer names are matched whole, while
      // properties carry a four-character prefix that substr(4) removes. "set$len" becomes "Cannot
      // modify property 'len' of constant".
      if (text == "index$get$") {
        out = "Non-pure indexer cannot be accessed on constant";
      } else if (text == "index$set$") {
        out = "Cannot assign to indexer of constant";
      } else if (text.starts_with("get$")) {
        out = "Non-pure property " + text.substr(4) + " cannot be accessed on constant";
      } else if (text.starts_with("set$")) {
        out = "Cannot modify property '" + text.substr(4) + "' of constant";
      } else {
        out = "Non-pure method '" + text + "' cannot be called on constant";
      }
      break;
    case K::ErrorAssignmentToConstant: out = "Cannot modify constant " + text; break;
    case K::ErrorDotExpr: out = text.empty() ? "Malformed dot expression" : text; break;
    case K::ErrorArithmetic: out = text.empty() ? "Arithmetic error" : text; break;
    case K::ErrorTooManyOperations: out = "Too many operations"; break;
    case K::ErrorTooManyVariables: out = "Too many variables defined"; break;
    case K::ErrorTooManyModules: out = "Too many modules imported"; break;
    case K::ErrorStackOverflow: out = "Stack overflow"; break;
    case K::ErrorDataTooLarge: out = text + " too large"; break;
    case K::ErrorTerminated: out = "Script terminated"; break;
    case K::ErrorCustomSyntax: {
      out = text + ": ";
      for (std::size_t i = 0; i < tokens.size(); ++i) out += (i > 0 ? " " : "") + tokens[i];
      break;
    }
    case K::ErrorRuntime:
      out = is_empty_runtime_value(value) ? "Runtime error" : "Runtime error: " + display_dynamic(value, type_names);
      break;
    // These signals become errors to a reader only when no loop took them, hence the wording.
    case K::LoopBreak: out = flag ? "'break' must be within a loop" : "'continue' must be within a loop"; break;
    case K::Return: out = "NOT AN ERROR - function returns value"; break;
    case K::Exit: out = "NOT AN ERROR - exit value"; break;
  }
  // The tail goes into room made once (a message is made at every error a
  // script catches or a run ends with).
  const bool positioned = !pos.is_none() && kind != K::ErrorSystem;
  out.reserve(out.size() + (source.empty() ? 0 : source.size() + 5) + (positioned ? 40 : 0));
  if (!source.empty()) {
    out += " @ '";
    out += source;
    out += '\'';
  }
  if (positioned) {
    out += " (";
    pos.append_display(out);
    out += ')';
  }
  // Script values reach the text (a thrown string, a property name); a NUL
  // byte in it would cut the message short wherever it becomes a C string.
  if (out.find('\0') != std::string::npos) {
    // Runs over the finished text, so names, values and source are all covered. Each NUL byte
    // becomes two characters, a backslash and a zero. Inner messages have been through this
    // already and hold no NUL, so nothing is escaped twice.
    std::string escaped;
    escaped.reserve(out.size() + 8);
    for (const char c : out) {
      if (c == '\0') {
        escaped += "\\0";
      } else {
        escaped.push_back(c);
      }
    }
    out = std::move(escaped);
  }
  return out;
}

// Writes the variant name, its fields in parentheses and the position last. Unlike message() it
// takes no source and leaves the fields as they are, NUL bytes included.
std::string EvalAltResult::debug() const {
  using K = EvalErrorKind;
  std::string out(variant_name());
  out += "(";
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  switch (kind) {
    // Returns early because a system error carries no position, so none is printed.
    case K::ErrorSystem: out += q(text) + ", " + q(text2); return out + ")";
    case K::ErrorParsing: out += parse ? parse->debug() : std::string(); break;
    case K::ErrorIndexNotFound:
    case K::ErrorTerminated:
    case K::ErrorRuntime:
    case K::Return:
    case K::Exit: out += debug_dynamic(value); break;
    case K::ErrorInFunctionCall: out += q(text) + ", " + q(text2) + ", " + (inner ? inner->debug() : ""); break;
    case K::ErrorInModule: out += q(text) + ", " + (inner ? inner->debug() : ""); break;
    case K::ErrorMismatchDataType:
    case K::ErrorMismatchOutputType: out += q(text) + ", " + q(text2); break;
    case K::ErrorArrayBounds:
    case K::ErrorStringBounds:
    case K::ErrorBitFieldBounds: out += std::to_string(length) + ", " + std::to_string(index); break;
    case K::LoopBreak: out += std::string(flag ? "true" : "false") + ", " + debug_dynamic(value); break;
    case K::ErrorCustomSyntax: {
      out += q(text) + ", [";
      for (std::size_t i = 0; i < tokens.size(); ++i) out += (i > 0 ? ", " : "") + q(tokens[i]);
      out += "]";
      break;
    }
    case K::ErrorUnboundThis: case K::ErrorFor: case K::ErrorTooManyOperations:
    case K::ErrorTooManyVariables: case K::ErrorTooManyModules: case K::ErrorStackOverflow:
      break;
    // Takes the kinds whose one field is text. A new kind with other fields, or with none, needs
    // its own case or it will print a quoted text here.
    default: out += q(text); break;
  }
  // A kind without fields still ends in the opening parenthesis at this point and gets no
  // separator before its position.
  if (out.back() != '(') out += ", ";
  return out + pos.debug() + ")";
}

// The base of all the factories. A system error has its position dropped here, a rule that
// set_error_position keeps as well.
EvalError make_eval_error(EvalErrorKind kind, Position pos) {
  auto e = std::make_unique<EvalAltResult>();
  e->kind = kind;
  e->pos = kind == EvalErrorKind::ErrorSystem ? Position::none() : pos;
  return e;
}

EvalError eval_error_with(EvalErrorKind kind, std::string text, std::string text2, Position pos) {
  EvalError e = make_eval_error(kind, pos);
  e->text = std::move(text);
  e->text2 = std::move(text2);
  return e;
}

namespace {

// Fills the numbers that bounds() words later. The index is signed, so a negative one is reported
// as the script gave it.
EvalError bounds_error(EvalErrorKind kind, std::uint64_t length, std::int64_t index, Position pos) {
  EvalError e = make_eval_error(kind, pos);
  e->length = length;
  e->index = index;
  return e;
}

}  // namespace

EvalError array_bounds(std::uint64_t length, std::int64_t index, Position pos) {
  return bounds_error(EvalErrorKind::ErrorArrayBounds, length, index, pos);
}

EvalError string_bounds(std::uint64_t chars, std::int64_t index, Position pos) {
  return bounds_error(EvalErrorKind::ErrorStringBounds, chars, index, pos);
}

EvalError bit_field_bounds(std::uint64_t bits, std::int64_t index, Position pos) {
  return bounds_error(EvalErrorKind::ErrorBitFieldBounds, bits, index, pos);
}

EvalError runtime_error(Dynamic value, Position pos) {
  EvalError e = make_eval_error(EvalErrorKind::ErrorRuntime, pos);
  e->value = std::move(value);
  return e;
}

EvalError runtime_error_from_string(std::string message) {
  return runtime_error(Dynamic::from_string(ImmutableString(std::move(message))));
}

// Wraps inner as one more level of the call chain: fn_name goes to text, source to text2. inner
// must not be null, since its kind is read first.
EvalError in_function_call(std::string fn_name, std::string source, EvalError inner, Position pos, bool closure) {
  // exit(v) ends the whole script with its value, from any depth of
  // callbacks: it is no failure of the function it passes through.
  if (inner->kind == EvalErrorKind::Exit) return inner;
  EvalError e = eval_error_with(EvalErrorKind::ErrorInFunctionCall, std::move(fn_name), std::move(source), pos);
  e->inner = std::move(inner);
  e->flag = closure;
  return e;
}

// The position is copied to the record because message() takes it from there, not from the stored
// parse error.
EvalError box_parse_error(ParseFailure failure) {
  EvalError e = make_eval_error(EvalErrorKind::ErrorParsing, failure.position());
  e->parse = failure.error();
  return e;
}

Position error_position(const EvalAltResult& e) { return e.pos; }

void set_error_position(EvalAltResult& e, Position pos) {
  if (e.kind != EvalErrorKind::ErrorSystem) e.pos = pos;
}

// Moves the position out and leaves none behind, so the caller can place it elsewhere without it
// being shown twice.
Position take_error_position(EvalAltResult& e) { return std::exchange(e.pos, Position::none()); }

void clear_error_position(EvalAltResult& e) { e.pos = Position::none(); }

// Both tables are indexed by op and must keep the order of DecimalOp. Subtract is 1, so operands 1
// and 2 give "Subtraction overflow: 1 - 2".
EvalError make_decimal_overflow(DecimalOp op, const base::Decimal& x, const base::Decimal& y) {
  static constexpr const char* kWhat[] = {"Addition overflow: ", "Subtraction overflow: ",
                                          "Multiplication overflow: ", "Division overflow: ",
                                          "Modulo division by zero or overflow: "};
  static constexpr const char* kSign[] = {" + ", " - ", " * ", " / ", " % "};
  const auto i = static_cast<std::size_t>(op);
  return eval_error_with(EvalErrorKind::ErrorArithmetic,
                         std::string(kWhat[i]) + x.to_string() + kSign[i] + y.to_string());
}

// Steps through function-call and module wrappers to the error that started the chain. A wrapper
// without an inner error is returned itself. The result refers into the chain owned by e and is
// valid only while that chain lives.
const EvalAltResult& innermost_error(const EvalAltResult& e) {
  const EvalAltResult* cur = &e;
  while ((cur->kind == EvalErrorKind::ErrorInFunctionCall || cur->kind == EvalErrorKind::ErrorInModule) &&
         cur->inner) {
    cur = cur->inner.get();
  }
  return *cur;
}

// Going by the order of kNames, 32 to 34 are LoopBreak, Return and Exit. The three tests split 0
// to 34 without overlap, so each kind answers true to exactly one.
bool is_control_flow(const EvalAltResult& e) { return tag(e) >= 32; }
// From ErrorVariableExists (2) to ErrorArithmetic (23), plus ErrorRuntime (31), which lies apart
// from the others.
bool is_catchable(const EvalAltResult& e) { return (tag(e) >= 2 && tag(e) <= 23) || tag(e) == 31; }
// ErrorSystem and ErrorParsing, then ErrorTooManyOperations (24) to ErrorCustomSyntax (30). A
// stack overflow, 27, therefore counts as a system error and is not catchable.
bool is_system_error(const EvalAltResult& e) { return tag(e) <= 1 || (tag(e) >= 24 && tag(e) <= 30); }

// The key names are what a reader of the map looks up, so renaming one changes what scripts see.
// Kinds without a case, ErrorRuntime and ErrorArithmetic among them, add just "error"; position
// and inner error are not added for any kind. Entries already in the map under other keys stay.
void dump_error_fields(const EvalAltResult& e, Map& map) {
  using K = EvalErrorKind;
  const auto str = [](const std::string& s) { return Dynamic::from_string(std::string_view(s)); };
  map["error"] = str(std::string(e.variant_name()));
  switch (e.kind) {
    case K::ErrorVariableExists: case K::ErrorForbiddenVariable: case K::ErrorVariableNotFound:
    case K::ErrorPropertyNotFound: case K::ErrorDataRace: case K::ErrorAssignmentToConstant:
      map["variable"] = str(e.text);
      break;
    // Here "index" holds the value that was used as index, of whatever type; for the bounds errors
    // below the same key holds an integer.
    case K::ErrorIndexNotFound: map["index"] = e.value; break;
    case K::ErrorFunctionNotFound:
    case K::ErrorNonPureMethodCallOnConstant: map["function"] = str(e.text); break;
    case K::ErrorModuleNotFound:
    case K::ErrorInModule: map["module"] = str(e.text); break;
    case K::ErrorInFunctionCall:
      map["function"] = str(e.text);
      map["source"] = str(e.text2);
      break;
    case K::ErrorMismatchDataType:
    case K::ErrorMismatchOutputType:
      map["requested"] = str(e.text);
      map["actual"] = str(e.text2);
      break;
    case K::ErrorIndexingType:
    case K::ErrorDataTooLarge: map["type"] = str(e.text); break;
    case K::ErrorArrayBounds: case K::ErrorStringBounds: case K::ErrorBitFieldBounds:
      map["length"] = Dynamic::from_int(static_cast<std::int64_t>(e.length));
      map["index"] = Dynamic::from_int(e.index);
      break;
    case K::ErrorDotExpr: map["property"] = str(e.text); break;
    case K::ErrorTerminated: map["token"] = e.value; break;
    case K::ErrorCustomSyntax: {
      Array tokens;
      for (const std::string& t : e.tokens) tokens.push_back(str(t));
      map["tokens"] = Dynamic::from_array(std::move(tokens));
      break;
    }
    default: break;
  }
}

}  // namespace knotwarden::engine
