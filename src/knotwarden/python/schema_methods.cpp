// The schema methods of Graph: get, set, patch, validate (a schema or a
// patch), infer and diff. They run no script: each reads its arguments,
// releases the interpreter lock, parses the schema or patch text before any
// graph lock is taken, asks the caller's policy for the operation's request,
// runs the graph's schema operation and hands the answer back as JSON text,
// which becomes Python objects through the json module once the lock is
// held again.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/error_class.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_diff.hpp"
#include "knotwarden/graph/schema/schema_operations.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/convert.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"
#include "knotwarden/script/source/schema_methods.hpp"
#include "knotwarden/traversal/plan/access_checks.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::python {

namespace {

// What the argument text is read as.
enum class SchemaInput : std::uint8_t { kNone, kSchemaWithMode, kSchema, kPatch };

// Holds at most one of the two, as the method's SchemaInput decides; kNone leaves both empty. The
// work functions dereference their member without testing it, so a table entry's input kind must
// match what its work reads.
struct ParsedInput {
  std::optional<graph::GraphSchema> schema;
  std::optional<value::Value> patch;
};

// The answer of the work: None, JSON text, or the failure.
using SchemaAnswer = std::variant<std::monostate, std::string, error::ErrorHandOver>;

// Turns the error into a hand-over record, which needs no Python object, so it can be built while
// the interpreter lock is released.
SchemaAnswer schema_failure(const Error& e) { return error::hand_over_traverser_error(*e); }

// A value that cannot be written as JSON becomes the text "null" here, not a failure.
std::string value_json(const value::Value& v) {
  auto text = value::value_to_json_text_compact(v);
  return text ? std::move(*text) : std::string("null");
}

using SchemaWork = std::function<SchemaAnswer(graph::SharedGraph&, ParsedInput&)>;

// One table entry per Python method. The name is used for argument errors, for the access check
// and to look up the access request, so it must be a name that schema_operation_request knows: its
// result is dereferenced untested.
struct SchemaMethod {
  const char* name;
  SchemaInput input;
  SchemaWork work;
  // Passed to usable_after_fork before the run. An entry whose work changes the graph must set it
  // to true, since the default says that it only reads.
  bool writes = false;
};

// Works on C++ strings alone because it runs without the interpreter lock. A parse failure comes
// back as the second alternative and is raised later by run_schema_method.
std::variant<ParsedInput, error::ErrorHandOver> parse_input(SchemaInput input, const std::string& text,
                                                            const std::optional<std::string>& mode) {
  ParsedInput out;
  switch (input) {
    case SchemaInput::kNone: break;
    case SchemaInput::kSchemaWithMode:
    case SchemaInput::kSchema: {
      auto schema = graph::schema::parse_schema_text(text);
      if (!schema) return error::hand_over_schema_error(schema.error());
      // A mode given as an argument replaces the one the parsed schema carries; without one the
      // parsed mode stands. The schema text is parsed first, so when both are bad the error is the
      // schema's.
      if (input == SchemaInput::kSchemaWithMode && mode) {
        auto m = graph::schema::parse_schema_mode(*mode);
        if (!m) return error::hand_over_schema_error(m.error());
        schema->mode = *m;
      }
      out.schema = std::move(*schema);
      break;
    }
    case SchemaInput::kPatch: {
      auto patch = graph::schema::parse_schema_patch_text(text);
      if (!patch) return error::hand_over_schema_error(patch.error());
      out.patch = std::move(*patch);
      break;
    }
  }
  return out;
}

// The shared body of the schema methods, in three stages: Python arguments become C++ data with
// the lock held, the work runs with the lock released, and the answer becomes a Python object or
// exception with the lock held again.
PyObject* run_schema_method(const SchemaMethod& m, PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    GraphRecord* record = graph_record(self);
    if (record == nullptr) return nullptr;
    // (argument[, mode], *, policy)
    PyObject* parsed[3] = {nullptr, nullptr, nullptr};
    PyObject* policy = nullptr;
    PyObject* argument = nullptr;
    PyObject* mode_arg = nullptr;
    const char* first = m.input == SchemaInput::kPatch ? "patch" : "schema";
    bool ok = false;
    // The slot of the policy depends on the signature: for set_schema the names are schema, mode,
    // policy, so it is parsed[2]; for patch_schema it is parsed[1]; for get_schema it is
    // parsed[0].
    switch (m.input) {
      case SchemaInput::kNone:
        ok = parse_fastcall({m.name, {"policy"}, 0, 0}, args, nargs, kwnames, parsed);
        policy = parsed[0];
        break;
      case SchemaInput::kSchemaWithMode:
        ok = parse_fastcall({m.name, {"schema", "mode", "policy"}, 2, 1}, args, nargs, kwnames, parsed);
        argument = parsed[0];
        mode_arg = parsed[1];
        policy = parsed[2];
        break;
      case SchemaInput::kSchema:
      case SchemaInput::kPatch:
        ok = parse_fastcall({m.name, {first, "policy"}, 1, 1}, args, nargs, kwnames, parsed);
        argument = parsed[0];
        policy = parsed[1];
        break;
    }
    if (!ok) return nullptr;
    std::optional<std::string> mode;
    // The optional is filled only when a mode was passed, so an absent mode stays nullopt and
    // parse_input leaves the schema's own mode alone.
    if (!is_absent(mode_arg) && !read_str(mode_arg, "mode", mode.emplace())) return nullptr;
    std::shared_ptr<const access::Authorizer> authorizer;
    // The policy is read before the argument is converted, so a bad policy is reported first.
    if (!policy_authorizer(*state, policy, authorizer)) return nullptr;
    std::string text;
    if (argument != nullptr && !python_to_json_text(argument, text)) return nullptr;

    // This local shared_ptr keeps the graph alive while the lock is released, whatever other
    // threads do to the Python object meanwhile.
    std::shared_ptr<graph::SharedGraph> g = record->graph;
    if (!usable_after_fork(*state, *g, m.writes)) return nullptr;
    // Nothing in this lambda may touch a Python object or raise a Python error. It captures by
    // reference, which holds because the call finishes before these locals go away.
    SchemaAnswer answer = without_interpreter_lock([&]() -> SchemaAnswer {
      // Parsing comes before the access check, so malformed text is reported as such even to a
      // caller whose policy would refuse the operation.
      auto input = parse_input(m.input, text, mode);
      if (auto* refusal = std::get_if<error::ErrorHandOver>(&input)) return std::move(*refusal);
      traversal::TraversalAccess access;
      access.authorizer = authorizer;
      // Scripts and Python ask the same request of each schema operation.
      const std::optional<error::AccessRequestBuf> request = script::schema_operation_request(m.name);
      // A refusal returns here, before the work has touched the graph.
      if (std::optional<Error> refused = traversal::check_step_access(access, m.name, *request)) {
        return schema_failure(*refused);
      }
      return m.work(*g, std::get<ParsedInput>(input));
    });
    // Text is parsed into Python objects, a hand-over is raised, and the remaining case,
    // monostate, is None.
    if (auto* refusal = std::get_if<error::ErrorHandOver>(&answer)) return raise_error(*state, *refusal);
    if (const auto* json = std::get_if<std::string>(&answer)) return json_text_to_python(*json);
    Py_RETURN_NONE;
  });
}

const SchemaMethod kGetSchema{"get_schema", SchemaInput::kNone,
                              [](graph::SharedGraph& g, ParsedInput&) -> SchemaAnswer {
                                // A graph without a stored schema answers None, not an empty
                                // document.
                                std::optional<graph::GraphSchema> stored = g.get_schema();
                                if (!stored) return std::monostate{};
                                return graph::schema::schema_document_json(*stored);
                              }};

const SchemaMethod kSetSchema{"set_schema", SchemaInput::kSchemaWithMode,
                              [](graph::SharedGraph& g, ParsedInput& in) -> SchemaAnswer {
                                // The parsed schema is moved into the graph, which is fine because
                                // each call parses its own input and runs the work once.
                                if (Status s = g.set_schema(std::move(*in.schema)); !s) return schema_failure(s.error());
                                return std::monostate{};
                              },
                              true};

const SchemaMethod kPatchSchema{"patch_schema", SchemaInput::kPatch,
                                [](graph::SharedGraph& g, ParsedInput& in) -> SchemaAnswer {
                                  // Success answers with the whole schema after the patch, where
                                  // set_schema answers None.
                                  Result<graph::GraphSchema> patched = g.patch_schema(*in.patch);
                                  if (!patched) return schema_failure(patched.error());
                                  return graph::schema::schema_document_json(*patched);
                                },
                                true};

// The findings are the returned value, not an exception; only unreadable input or a refused
// request raises. It takes the same arguments as set_schema but leaves writes false.
const SchemaMethod kValidateSchema{"validate_schema", SchemaInput::kSchemaWithMode,
                                   [](graph::SharedGraph& g, ParsedInput& in) -> SchemaAnswer {
                                     return value_json(graph::schema::schema_validation_to_value(
                                         g.validate_schema(std::move(*in.schema))));
                                   }};

const SchemaMethod kValidateSchemaPatch{"validate_schema_patch", SchemaInput::kPatch,
                                        [](graph::SharedGraph& g, ParsedInput& in) -> SchemaAnswer {
                                          // Unlike validating a whole schema, this can itself
                                          // fail, and that failure is raised; otherwise the
                                          // findings are returned.
                                          auto v = g.validate_schema_patch(*in.patch);
                                          if (!v) return schema_failure(v.error());
                                          return value_json(graph::schema::schema_validation_to_value(*v));
                                        }};

const SchemaMethod kInferSchema{"infer_schema", SchemaInput::kNone,
                                [](graph::SharedGraph& g, ParsedInput&) -> SchemaAnswer {
                                  return graph::schema::schema_document_json(g.infer_schema());
                                }};

// Takes kSchema, so there is no mode argument and the mode in the parsed schema is used unchanged.
const SchemaMethod kDiffSchema{"diff_schema", SchemaInput::kSchema,
                               [](graph::SharedGraph& g, ParsedInput& in) -> SchemaAnswer {
                                 return value_json(graph::schema::schema_diff_to_value(g.diff_schema(*in.schema)));
                               }};

}  // namespace

// Defines the functions outside the unnamed namespace, so other source files can link to them
// while the tables stay private here. Each only forwards its arguments with its own table entry.
#define KW_SCHEMA_METHOD(fn, table)                                                                    \
  PyObject* fn(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,          \
               PyObject* kwnames) {                                                                    \
    return run_schema_method(table, self, defining, args, nargs, kwnames);                             \
  }
KW_SCHEMA_METHOD(graph_get_schema, kGetSchema)
KW_SCHEMA_METHOD(graph_set_schema, kSetSchema)
KW_SCHEMA_METHOD(graph_patch_schema, kPatchSchema)
KW_SCHEMA_METHOD(graph_validate_schema, kValidateSchema)
KW_SCHEMA_METHOD(graph_validate_schema_patch, kValidateSchemaPatch)
KW_SCHEMA_METHOD(graph_infer_schema, kInferSchema)
KW_SCHEMA_METHOD(graph_diff_schema, kDiffSchema)
#undef KW_SCHEMA_METHOD

}  // namespace knotwarden::python
