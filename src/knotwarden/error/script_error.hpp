// ScriptError: failures on the script side (evaluation, step arguments,
// script parameters, saved-query calls). Carried inside TraverserError's
// Script kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

// Holds exactly one of the nested records at a time in v_, so a failure carries just the fields of
// its own kind. A kind's tag is its position in the Variant list, from Eval at 0 to
// QueryReturnedWrite at 11, so inserting or moving an entry renumbers the kinds behind it.
class ScriptError {
 public:
  struct Eval {
    std::string script_snippet;
    // Line and column are optional independently of each other: either can be absent, and an
    // absent one is distinct from 0, so test each before reading it.
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
    std::string message;
  };
  struct UnsupportedStep {
    std::string step_name;
  };
  struct ArgumentMismatch {
    std::string step_name;
    std::string expected;
    std::string actual;
  };
  struct InvalidParameter {
    std::string parameter;
    std::string message;
  };
  struct ReturnedClosure {
    std::string location;
  };
  struct QueryNotAtStart {
    std::string name;
    std::string position;
  };
  struct QueryDepthExceeded {
    std::string name;
    // The initializer keeps a record built without a limit from holding an indeterminate number.
    std::uint64_t limit = 0;
  };
  struct UnknownQueryArgument {
    std::string query;
    std::string argument;
    // Owned strings, so the list stays valid after the query's own data is gone.
    std::vector<std::string> parameters;
  };
  struct MissingQueryArgument {
    std::string query;
    std::string parameter;
    std::string expected;
  };
  struct InvalidQueryArgument {
    std::string query;
    std::string parameter;
    std::string reason;
  };
  struct InvalidQueryBody {
    std::string query;
    std::string reason;
  };
  struct QueryReturnedWrite {
    std::string query;
    std::string location;
  };

  // Alternatives in tag order.
  using Variant =
      std::variant<Eval, UnsupportedStep, ArgumentMismatch, InvalidParameter, ReturnedClosure,
                   QueryNotAtStart, QueryDepthExceeded, UnknownQueryArgument,
                   MissingQueryArgument, InvalidQueryArgument, InvalidQueryBody,
                   QueryReturnedWrite>;

  KW_ERROR_RECORD_MEMBERS(ScriptError)
  ~ScriptError();

  std::string message() const;

 private:
  Variant v_;
};

}  // namespace knotwarden::error
