// The documentation of the script API: a fixed catalogue of rows (group,
// name, description, example, result) from which every registrar of the
// thread's script API takes the doc-comment lines of its functions, and the
// names under which parameter descriptions show a type.
//
// The catalogue is constant data shared by every thread; a cache belongs to
// the one registration run of one thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
struct Engine;
class Module;
}  // namespace knotwarden::engine

namespace knotwarden::script {

struct ApiDocRow {
  std::string_view group;
  std::string_view name;
  std::string_view description;
  std::string_view example;
  // Empty, kApiDocNotRun, "error: " and the failure's text, or the printed
  // result of the example.
  std::string_view result;
};

// The result of an example that is shown without running it (a NUL, then
// "not run").
inline constexpr std::string_view kApiDocNotRun{"\0not run", 8};

// The catalogue, in its fixed order.
std::span<const ApiDocRow> api_doc_rows();

// The catalogue as the Markdown reference for users (docs/script-api.md):
// one section per group in catalogue order, one entry per row with its
// description, its example and what the example gives.
std::string api_docs_markdown();

// The doc-comment lines of `name` registered with the documentation group
// `group`, without a cache: "/// " and the description, "///", and the
// example line; none for operators, printing functions, getters, setters,
// indexers and names no searched group has a row for.
std::vector<std::string> api_doc_comments(std::string_view group, std::string_view name);

// api_doc_comments as lines shared by every function documented from the
// same row: each row's lines are built once per process, so that alias
// spellings, the arities of one name and every thread's registration share
// them. The rows are found through an index of the catalogue built once
// per process.
class ApiDocCache {
 public:
  // Shared by every function documented from the same row.
  engine::TextList lines(std::string_view group, std::string_view name);
};

// The name a parameter description gives a type text: "&mut " followed by
// the name of the rest, or the script-facing name `engine` knows the type
// by (its type-name tables, then its standard names).
std::string script_param_type_name(const engine::Engine& engine, std::string_view type_text);

// Describes natives as describe_natives does, for one module, group and
// result type: each list of parameter types is described once and shared by
// every function that has it. Holds on to `module`'s type names and `cache`.
class NativeDescriber {
 public:
  NativeDescriber(const engine::Module& module, std::string_view group, std::string_view result_type,
                  ApiDocCache& cache);
  // Gives `meta` the descriptions of its parameter types ("&mut " before the
  // first when `method`), the result type and the catalogue's lines where
  // the group has a row for its name.
  void describe(engine::FnMetadata& meta, bool method);

 private:
  struct Described {
    bool method = false;
    std::vector<engine::TypeWord> types;
    engine::TextList texts;
  };
  std::string_view name_of(engine::TypeWord word) const;
  const engine::TextList& descriptions(std::span<const engine::TypeWord> types, bool method);
  const engine::TextList& lines(std::string_view name);

  // The type names recorded by this thread's registration (kept alive for
  // the views below).
  std::shared_ptr<const engine::Module> recorded_;
  // Type names by identity word, sorted by word.
  std::vector<std::pair<engine::TypeWord, std::string_view>> names_;
  std::string_view group_;
  engine::SharedText result_;
  ApiDocCache& cache_;
  std::vector<Described> described_;
  // Positions in described_ by a hash of the types and the receiver mark:
  // a registration describes hundreds of functions with a few dozen lists.
  std::unordered_multimap<std::uint64_t, std::size_t> described_at_;
  // The catalogue's lines of the name described last: the arities and
  // forms of one name come one after another.
  std::string last_name_;
  engine::TextList last_lines_;
};

// Gives every function of `module` that has no parameter descriptions yet
// its descriptions and doc lines, as a registrar that knows only the
// identities of its parameter types makes them: "_: " and the name of each
// parameter's type ("&mut " before a receiver taken in place), then the
// name of `result_type`; the catalogue's lines for `group`, where it has a
// row (else the function keeps the comments it has). Types are named by
// the module's own type names, then by those this thread's registration
// has recorded so far, then by the engine's standard names.
void describe_natives(engine::Module& module, std::string_view group, std::string_view result_type,
                      ApiDocCache& cache);
// The same with a describer made for `module`.
void describe_natives(engine::Module& module, NativeDescriber& describer);

}  // namespace knotwarden::script
