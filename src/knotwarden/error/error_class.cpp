/*
 * Chooses the Python exception class of an error from its record types and bundles it with the
 * rendered message and help. Classification builds up from single records to whole chains:
 * record_class judges one record, chain_class walks source() links, and error_class_of combines
 * both around the root cause. The first class other than kKnotwarden wins, so kKnotwarden also
 * stands for "not decided yet". The hand-over functions add the renderers' texts and bring help
 * into one shape through normalized_help.
 */
#include "knotwarden/error/error_class.hpp"

#include <vector>

#include "knotwarden/error/internal/spelled.hpp"
#include "knotwarden/error/render.hpp"

namespace knotwarden::error {

namespace {

// CommitRejected is the one graph variant with a class of its own; MarkRejected, for example,
// stays kKnotwarden.
ErrorClass graph_error_class(const GraphError& error) {
  return error.get_if<GraphError::CommitRejected>() != nullptr ? ErrorClass::kCommitRejected
                                                              : ErrorClass::kKnotwarden;
}

}  // namespace

// An engine error is a script error: none of its kinds names a refused
// permission, a vetoed commit or a returned closure (those reach Python as
// the error records of the layers that found them), so each is a
// KnotwardenError. Control-flow kinds that escape a run are script errors
// too.
ErrorClass engine_error_class(base::EngineErrorKind kind) {
  using K = base::EngineErrorKind;
  switch (kind) {
    case K::ErrorSystem:
    case K::ErrorParsing:
    case K::ErrorVariableExists:
    case K::ErrorForbiddenVariable:
    case K::ErrorVariableNotFound:
    case K::ErrorPropertyNotFound:
    case K::ErrorIndexNotFound:
    case K::ErrorFunctionNotFound:
    case K::ErrorModuleNotFound:
    case K::ErrorInFunctionCall:
    case K::ErrorInModule:
    case K::ErrorUnboundThis:
    case K::ErrorMismatchDataType:
    case K::ErrorMismatchOutputType:
    case K::ErrorIndexingType:
    case K::ErrorArrayBounds:
    case K::ErrorStringBounds:
    case K::ErrorBitFieldBounds:
    case K::ErrorFor:
    case K::ErrorDataRace:
    case K::ErrorNonPureMethodCallOnConstant:
    case K::ErrorAssignmentToConstant:
    case K::ErrorDotExpr:
    case K::ErrorArithmetic:
    case K::ErrorTooManyOperations:
    case K::ErrorTooManyVariables:
    case K::ErrorTooManyModules:
    case K::ErrorStackOverflow:
    case K::ErrorDataTooLarge:
    case K::ErrorTerminated:
    case K::ErrorCustomSyntax:
    case K::ErrorRuntime:
    case K::LoopBreak:
    case K::Return:
    case K::Exit:
      return ErrorClass::kKnotwarden;
  }
  // Reached only by a value that matches no case, such as an integer cast to the enumeration.
  return ErrorClass::kKnotwarden;
}

ErrorClass record_class(const ScriptError& error) {
  return error.get_if<ScriptError::ReturnedClosure>() != nullptr ? ErrorClass::kReturnedClosure
                                                                : ErrorClass::kKnotwarden;
}

ErrorClass record_class(const ErrorCause& record) {
  if (const auto* te = dynamic_cast<const TraverserError*>(&record)) {
    // A Spelled wrapper is looked through, because stopping at it would hide a denial or a
    // rejected commit inside.
    const TraverserError& e = internal::skip_spelled(*te);
    if (e.get_if<TraverserError::PermissionDenied>() != nullptr) {
      return ErrorClass::kPermissionDenied;
    }
    if (const auto* g = e.get_if<GraphError>()) return graph_error_class(*g);
    if (const auto* io = e.get_if<GraphIoError>()) return record_class(*io);
    if (const auto* s = e.get_if<ScriptError>()) return record_class(*s);
    return ErrorClass::kKnotwarden;
  }
  if (const auto* g = dynamic_cast<const GraphError*>(&record)) return graph_error_class(*g);
  if (const auto* io = dynamic_cast<const GraphIoError*>(&record)) {
    const auto* g = io->get_if<GraphError>();
    return g != nullptr ? graph_error_class(*g) : ErrorClass::kKnotwarden;
  }
  // A store failure can carry a graph error, so a rejected commit nested there keeps its class.
  if (const auto* p = dynamic_cast<const PersistError*>(&record)) {
    const auto* g = p->get_if<GraphError>();
    return g != nullptr ? graph_error_class(*g) : ErrorClass::kKnotwarden;
  }
  return ErrorClass::kKnotwarden;
}

ErrorClass chain_class(const ErrorCause* first) {
  // The nearest decisive record wins even if a deeper one names another class; a null first gives
  // kKnotwarden.
  for (const ErrorCause* at = first; at != nullptr; at = at->source()) {
    const ErrorClass c = record_class(*at);
    if (c != ErrorClass::kKnotwarden) return c;
  }
  return ErrorClass::kKnotwarden;
}

ErrorClass error_class_of(const TraverserError& error) {
  const TraverserError& top = internal::skip_spelled(error);
  ErrorClass c = record_class(top);
  if (c != ErrorClass::kKnotwarden) return c;
  const TraverserError& root = root_cause(top);
  // Compares addresses: an error that is its own root has been classified already.
  if (&root != &top) {
    c = record_class(root);
    if (c != ErrorClass::kKnotwarden) return c;
  }
  // Starts past the root, whose own record was examined just above.
  return chain_class(root.source());
}

std::optional<std::string> normalized_help(std::optional<std::string_view> help) {
  if (!help) return std::nullopt;
  std::string rendered;
  append_help_lines(rendered, *help);
  // Help without any remaining line becomes nullopt, so callers never receive an empty text from
  // here.
  if (rendered.empty()) return std::nullopt;
  // Undo the layout: drop "\nHelp: " and the six-space indents.
  return split_error_help(rendered).second;
}

namespace {

ErrorHandOver family_hand_over(const ErrorCause& error, const std::string& help) {
  ErrorHandOver out;
  out.message = render_family_error(error.message(), error.source(), std::nullopt);
  out.help = normalized_help(help);
  // The walk includes the error itself, so its own class comes before that of its sources.
  out.error_class = chain_class(&error);
  return out;
}

}  // namespace

ErrorHandOver hand_over_traverser_error(const TraverserError& error) {
  ErrorHandOver out;
  out.message = render_error_with_help(error);
  const std::optional<std::string> help = error_help_text(error);
  out.help = normalized_help(help ? std::optional<std::string_view>(*help) : std::nullopt);
  out.error_class = error_class_of(error);
  return out;
}

ErrorHandOver hand_over_script_error(const ScriptError& error) {
  ErrorHandOver out;
  out.message = "Error: " + error.message();
  out.help = normalized_help(script_error_help(error));
  out.error_class = record_class(error);
  return out;
}

ErrorHandOver hand_over_graph_error(const GraphError& error) {
  return family_hand_over(error, graph_error_help(error));
}

ErrorHandOver hand_over_schema_error(const SchemaError& error) {
  // error_class is not set below and keeps its default, kKnotwarden.
  ErrorHandOver out;
  out.message = "Error: " + error.message();
  out.help = normalized_help(schema_error_help(error));
  return out;
}

ErrorHandOver hand_over_store_error(const PersistError& error) {
  ErrorHandOver out = family_hand_over(error, persist_error_help(error));
  // The store's code travels as data beside the text; for other variants cause stays empty.
  if (const auto* store = error.get_if<PersistError::Store>()) out.cause = store->cause;
  return out;
}

// Cuts at the first marker: "Error: x\nHelp: a\n      b" gives the message "Error: x" and the help
// "a\nb". Without a marker the whole text is the message.
std::pair<std::string, std::optional<std::string>> split_error_help(std::string_view text) {
  static constexpr std::string_view kMarker = "\nHelp: ";
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {std::string(text), std::nullopt};
  std::string help;
  std::string_view rest = text.substr(at + kMarker.size());
  bool first = true;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // The first line directly follows the marker and has no indent to drop. Later lines lose
    // exactly six spaces, so deeper indentation survives.
    if (!first && line.starts_with("      ")) line.remove_prefix(6);
    if (!first) help.push_back('\n');
    help.append(line);
    first = false;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return {std::string(text.substr(0, at)), std::move(help)};
}

namespace internal {

// Wrappers can nest, hence the loop; a wrapper with an empty source is returned itself instead of
// dereferencing null. The result refers into the argument and must not outlive it.
const TraverserError& skip_spelled(const TraverserError& error) {
  const TraverserError* at = &error;
  while (const auto* s = at->get_if<TraverserError::Spelled>()) {
    if (!s->source) break;
    at = s->source.get();
  }
  return *at;
}

}  // namespace internal

}  // namespace knotwarden::error
