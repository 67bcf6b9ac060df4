/*
 * Turns a ChangeSet into one JSON text by appending to a single string from front to back.
 * change_set_json writes the counters, the optional metadata and then the mutations in their
 * stored order; write_mutation picks the members by variant alternative and passes property values
 * on to write_value. No writer state is kept beside the text: the member helpers read its last
 * character to decide on a comma, so calls must come in output order. A value that cannot be
 * written ends the whole run with its error, and the partial text is dropped.
 */
#include "knotwarden/graph/unit/change_set_json.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

namespace {

using value::Value;
using value::ValueKind;
using WriteResult = std::expected<void, std::string>;

// Starts an object member. A last character of '{' means this is the first member, so no comma is
// due; a string value that ends in '{' cannot mislead it, because its closing quote comes last.
// The text must not be empty, since back() needs a character.
void key(std::string& out, std::string_view k) {
  if (out.back() != '{') out += ',';
  append_json_string(out, k);
  out += ':';
}

// A name of the form's own (plain ASCII, nothing to escape), where key()
// takes a property's.
void field(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// One value with its type tags. Containers are walked with an explicit
// stack of open lists and objects: a property may nest as deep as the
// value model allows.
WriteResult write_value(std::string& out, const Value& root) {
  // Points into the value tree without copying it, so the root has to outlive the walk. `next` is
  // the index of the child to write when the walk comes back to this container.
  struct Open {
    const Value* container;
    std::size_t next = 0;
    bool wrapped = false;  // a "knotwarden:Object" wrapper to close too
  };
  std::vector<Open> open;
  // Non-null means a value still to be written; null means carry on with the innermost open
  // container.
  const Value* at = &root;
  for (;;) {
    if (at != nullptr) {
      switch (at->kind()) {
        case ValueKind::Uuid:
          out += R"({"@type":"g:UUID","@value":)";
          append_json_string(out, value::format_uuid(*at->as_uuid()).view());
          out += '}';
          break;
        case ValueKind::List:
          out += '[';
          open.push_back({at});
          break;
        case ValueKind::Object:
        // Vertex and edge values are written as their property map alone, just like a plain
        // object.
        case ValueKind::Vertex:
        case ValueKind::Edge: {
          const value::PropertyMap& m = *at->as_property_map();
          // An object with its own "@type" key would read like a type tag, so it goes inside a
          // wrapper: {"@type":"x"} becomes {"@type":"knotwarden:Object","@value":{"@type":"x"}}.
          const bool wrap = m.find("@type") != nullptr;
          if (wrap) out += R"({"@type":"knotwarden:Object","@value":)";
          out += '{';
          open.push_back({at, 0, wrap});
          break;
        }
        default: {
          auto text = value::value_to_json_text_compact(*at);
          // The text keeps its unclosed brackets here, so callers must give it up on an error.
          if (!text) return std::unexpected(text.error().message());
          out += *text;
        }
      }
      at = nullptr;
    }
    // A scalar root ends here on the first pass; a container root ends here once its own entry is
    // popped.
    if (open.empty()) return {};
    // This reference holds only until the next push_back, which comes no sooner than the following
    // pass.
    Open& top = open.back();
    if (top.container->kind() == ValueKind::List) {
      const value::ValueList& items = *top.container->as_list();
      if (top.next < items.size()) {
        if (top.next > 0) out += ',';
        // The index moves on before the child is written, so a nested container resumes its parent
        // at the right place. For [1,[2]]: '[' and 1, then ',' and '[' with the outer index at 2,
        // then 2, and the two closing brackets as each list runs out.
        at = &items[top.next++];
        continue;
      }
      out += ']';
    } else {
      const value::PropertyMap& m = *top.container->as_property_map();
      if (top.next < m.size()) {
        const auto& entry = *(m.begin() + static_cast<std::ptrdiff_t>(top.next));
        if (top.next > 0) out += ',';
        ++top.next;
        append_json_string(out, entry.key().view());
        out += ':';
        at = &entry.value();
        continue;
      }
      out += '}';
      if (top.wrapped) out += '}';
    }
    // `at` is still null here, so the next pass goes on with the parent, which adds a comma or
    // closes in turn.
    open.pop_back();
  }
}

// Writes the map as a bare object: unlike an object inside write_value, it gets no wrapper when a
// property is named "@type".
WriteResult write_properties(std::string& out, const value::PropertyMap& properties) {
  out += '{';
  for (const auto& entry : properties) {
    key(out, entry.key().view());
    if (auto w = write_value(out, entry.value()); !w) return w;
  }
  out += '}';
  return {};
}

void write_string(std::string& out, std::string_view name, std::string_view text) {
  field(out, name);
  append_json_string(out, text);
}

// Absent text becomes an explicit null, so the member is present either way.
void write_optional_string(std::string& out, std::string_view name, const std::optional<std::string>& text) {
  field(out, name);
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void write_labels(std::string& out, const std::vector<std::string>& labels) {
  field(out, "labels");
  out += '[';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, labels[i]);
  }
  out += ']';
}

// The op name comes first, then the members of that alternative. An error returns before the
// closing brace is written.
WriteResult write_mutation(std::string& out, const Mutation& m) {
  out += '{';
  write_string(out, "op", mutation_op_name(m));
  return std::visit(
      [&](const auto& x) -> WriteResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, mutation::AddVertex>) {
          write_string(out, "id", x.id);
          write_labels(out, x.labels);
          field(out, "properties");
          if (auto w = write_properties(out, x.properties); !w) return w;
        } else if constexpr (std::is_same_v<T, mutation::DropVertex>) {
          write_string(out, "id", x.id);
          field(out, "before");
          out += '{';
          write_labels(out, x.labels);
          field(out, "properties");
          if (auto w = write_properties(out, x.properties); !w) return w;
          out += '}';
        } else if constexpr (std::is_same_v<T, mutation::AddEdge> || std::is_same_v<T, mutation::DropEdge>) {
          write_string(out, "id", x.id);
          // Both edge ops share the same members; a drop nests them under "before", while an add
          // has them directly in the mutation.
          const bool drop = std::is_same_v<T, mutation::DropEdge>;
          if (drop) {
            field(out, "before");
            out += '{';
          }
          write_optional_string(out, "label", x.label);
          write_string(out, "out_id", x.out_id);
          write_string(out, "in_id", x.in_id);
          field(out, "properties");
          if (auto w = write_properties(out, x.properties); !w) return w;
          if (drop) out += '}';
        } else if constexpr (std::is_same_v<T, mutation::SetProperty> ||
                             std::is_same_v<T, mutation::RemoveProperty>) {
          field(out, "element");
          out += '{';
          write_string(out, "kind", x.element.kind == ElementKind::kVertex ? "vertex" : "edge");
          write_string(out, "id", x.element.id);
          out += '}';
          write_string(out, "key", x.key);
          if constexpr (std::is_same_v<T, mutation::SetProperty>) {
            // Left out when the key was not set, which keeps that case apart from any stored
            // value.
            if (x.before) {
              field(out, "before");
              if (auto w = write_value(out, *x.before); !w) return w;
            }
            field(out, "after");
            if (auto w = write_value(out, x.after); !w) return w;
          } else {
            field(out, "before");
            if (auto w = write_value(out, x.before); !w) return w;
          }
        } else if constexpr (std::is_same_v<T, mutation::AddLabel> || std::is_same_v<T, mutation::RemoveLabel>) {
          write_string(out, "id", x.id);
          write_string(out, "label", x.label);
        } else if constexpr (std::is_same_v<T, mutation::SetEdgeLabel>) {
          write_string(out, "id", x.id);
          if (x.before) write_string(out, "before", *x.before);
          write_string(out, "after", x.after);
        } else if constexpr (std::is_same_v<T, mutation::SetSchema>) {
          field(out, "before");
          // The schema text goes in unescaped as a nested value, not as a string.
          out += x.before ? schema::schema_document_json(*x.before) : std::string("null");
          field(out, "after");
          out += x.after ? schema::schema_document_json(*x.after) : std::string("null");
        } else if constexpr (std::is_same_v<T, mutation::SetDefinition>) {
          field(out, "kind");
          out += std::to_string(static_cast<unsigned>(x.kind));
          write_string(out, "name", x.name);
          // A null image is left out: a definition that did not exist before has no "before", and
          // one that is gone afterwards has no "after".
          if (x.before) {
            field(out, "before");
            if (auto w = write_value(out, definition_exchange_value(*x.before)); !w) return w;
          }
          if (x.after) {
            field(out, "after");
            if (auto w = write_value(out, definition_exchange_value(*x.after)); !w) return w;
          }
        }
        out += '}';
        return {};
      },
      m);
}

}  // namespace

std::expected<std::string, std::string> change_set_json(const ChangeSet& changes) {
  // Opening the object here also gives the first field() call a character to look at.
  std::string out = "{";
  // Most mutations of a large change set are adds of about a hundred bytes
  // each: room for them at once spares the text its regrowth copies.
  out.reserve(64 + changes.mutations.size() * 96);
  field(out, "commit_seq");
  out += std::to_string(changes.commit_seq);
  field(out, "committed_at");
  out += std::to_string(changes.committed_at);
  field(out, "node_sequence");
  out += std::to_string(changes.node_sequence);
  field(out, "edge_sequence");
  out += std::to_string(changes.edge_sequence);
  // With neither a principal nor attributes, the "metadata" member is left out altogether.
  if (changes.principal || !changes.attributes.empty()) {
    field(out, "metadata");
    out += '{';
    if (changes.principal) write_string(out, "principal", *changes.principal);
    if (!changes.attributes.empty()) {
      field(out, "attributes");
      if (auto w = write_properties(out, changes.attributes); !w) return std::unexpected(w.error());
    }
    out += '}';
  }
  field(out, "mutations");
  out += '[';
  for (std::size_t i = 0; i < changes.mutations.size(); ++i) {
    if (i > 0) out += ',';
    // The first mutation that fails ends the call, so a caller gets the complete text or an error,
    // never a shortened list.
    if (auto w = write_mutation(out, changes.mutations[i]); !w) return std::unexpected(w.error());
  }
  out += "]}";
  return out;
}

}  // namespace knotwarden::graph
