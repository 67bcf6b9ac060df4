/*
 * Turns schema errors into the text users read. SchemaError::message picks one sentence per kind
 * of error, and the kind for existing data that breaks a schema hands over to
 * fmt_violation_report. That report is a headline with totals, followed by one numbered line per
 * group, worded by group_text, and by notes on whatever was left out. Sample ids come from the
 * user's data, so they are escaped before they are put between quotes.
 */
#include "knotwarden/error/schema_error.hpp"

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::grouped_count;

namespace {

std::string_view mode_name(SchemaMode mode) {
  switch (mode) {
    case SchemaMode::kNone: return "None";
    case SchemaMode::kOpen: return "Open";
    case SchemaMode::kClosed: return "Closed";
  }
  // Reached when the value matches no enumerator. Having no default label lets the compiler warn
  // when a new mode is added without a name.
  return "None";
}

// "vertex" has an irregular plural and needs its own case; other nouns take an "s", so 2 and
// "edge" give "2 edges". A new irregular noun would need a case here as well.
std::string count_noun(std::uint64_t n, std::string_view noun) {
  if (n == 1) return cat("1 ", noun);
  if (noun == "vertex") return cat(grouped_count(n), " vertices");
  return cat(grouped_count(n), " ", noun, "s");
}

// Escapes an id for display between double quotes, so that a quote or a line break in it cannot
// end the quoted text or split the report line. An empty id appends nothing.
void append_escaped_id(std::string& out, std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  bool first = true;
  while (i < id.size()) {
    const base::Utf8Char c = base::decode_utf8(id, i);
    // The start is kept before i moves on, because the last branch copies the original bytes of
    // the character.
    const std::size_t start = i;
    i += c.len;
    const char32_t cp = c.cp;
    switch (cp) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\'': out.append("\\'"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        // A combining mark is escaped at the start of the id, where it would attach to the opening
        // quote. Later in the id it has a character of its own to attach to and is copied.
        if (internal::is_unprintable(cp) || (first && internal::is_combining(cp))) {
          out.append("\\u{");
          std::string hex;
          char32_t v = cp;
          // Digits come out lowest first and are inserted at the front: 0x1b gives "b", then "1b",
          // with no leading zeros.
          do {
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v >>= 4;
          } while (v != 0);
          out.append(hex);
          out.push_back('}');
        } else if (!c.valid) {
          // Bytes that do not decode are shown as the replacement character, so the message stays
          // valid UTF-8.
          out.append(base::kReplacementUtf8);
        } else {
          out.append(id.substr(start, i - start));
        }
    }
    first = false;
  }
}

std::string group_text(const ViolationGroup& g) {
  const std::string n = count_noun(g.count, g.element);
  std::string subject = g.label;
  // An ordinary field is joined with a dot, as in person.age; a field starting with "$" is set
  // apart by a space.
  if (g.field) subject = (!g.field->empty() && g.field->front() == '$')
                             ? cat(g.label, " ", *g.field)
                             : cat(g.label, ".", *g.field);
  const std::string first = g.example_field ? cat(" (first at ", *g.example_field, ")") : "";
  const std::string detail = g.detail ? cat(" (", *g.detail, ")") : "";
  // The kind is a plain number, so the wording of each case must match what the producer of the
  // report means by it.
  switch (g.kind) {
    case 0:
      if (g.label == "<unlabeled>") {
        return cat(n, " without a label (Closed admits only declared labels)");
      }
      return cat(g.element, " label ", g.label, " is not declared (Closed): ", n);
    case 1: return cat(subject, " is declared mandatory but is missing on ", n, first);
    case 2: return cat(subject, " has the wrong type on ", n, first, detail);
    case 3: return cat(subject, " violates a constraint on ", n, first, detail);
    case 4: return cat(subject, " is not declared (Closed) on ", n, first);
    case 5:
      // For a connection the field holds the text to print after the label, so it is used directly
      // rather than through subject.
      return cat("edge ", g.label, " ", g.field ? *g.field : std::string(),
                 " is not a declared connection (Closed): ", n);
    // A kind outside 0 to 5 still gets a readable line instead of being dropped.
    default:
      return cat(subject, ": ", g.field ? *g.field : std::string("violation"), detail, " on ", n,
                 first);
  }
}

}  // namespace

std::string fmt_violation_report(const SchemaViolationReport& report) {
  const std::size_t kinds = report.groups.size();
  std::string out =
      cat("Cannot apply the ", mode_name(report.mode), " schema: the existing data violates it (",
          kinds == 1 ? std::string("1 kind of violation")
                     : cat(grouped_count(kinds), " kinds of violations"),
          " on ", count_noun(report.violating_elements, "element"), " of ",
          grouped_count(report.elements_checked), " checked)");
  // At most 20 groups are written out. With 23 groups, the line after the loop reports 3 more
  // kinds.
  for (std::size_t i = 0; i < kinds && i < 20; ++i) {
    const ViolationGroup& g = report.groups[i];
    out += cat("\n  ", internal::dec(i + 1), ") ", group_text(g));
    if (!g.sample_ids.empty()) {
      out.append(" [ids: ");
      for (std::size_t k = 0; k < g.sample_ids.size(); ++k) {
        if (k != 0) out.append(", ");
        out.push_back('"');
        append_escaped_id(out, g.sample_ids[k]);
        out.push_back('"');
      }
      if (g.omitted_ids > 0) out += cat(" and ", grouped_count(g.omitted_ids), " more");
      out.push_back(']');
    }
  }
  if (kinds > 20) out += cat("\n  and ", grouped_count(kinds - 20), " more kinds of violations");
  // This counts violations that have no group in the report, so it is separate from the groups cut
  // off at 20.
  if (report.omitted_violations > 0) {
    out += cat("\n  and ", grouped_count(report.omitted_violations),
               " more violations of further kinds that were counted but not listed");
  }
  return out;
}

std::string SchemaError::message() const {
  using SE = SchemaError;
  // Each alternative needs a handler here, or the visit does not compile, so a new kind of error
  // cannot be left without a message.
  return std::visit(
      internal::Overloaded{
          [](const SE::UnknownVertexLabel& e) {
            return cat("Unknown vertex label '", e.label,
                       "' is not declared in the closed schema");
          },
          [](const SE::UnknownEdgeLabel& e) {
            return cat("Unknown edge label '", e.label, "' is not declared in the closed schema");
          },
          [](const SE::InvalidEdgeTopology& e) {
            // The connection is drawn as a pattern, for example (:person)-[:knows]->(:city).
            return cat("Disallowed edge connection: '(:", e.source_label, ")-[:", e.edge_label,
                       "]->(:", e.target_label, ")' is not defined in schema");
          },
          [](const SE::UndeclaredProperty& e) {
            return cat("Undeclared property '", e.property_name, "' on ", e.element_type, " '",
                       e.label, "' is not declared and not admitted by the schema");
          },
          [](const SE::MissingRequiredProperty& e) {
            return cat("Missing required property '", e.property_name, "' on ", e.element_type,
                       " '", e.label, "'");
          },
          [](const SE::RequiredPropertyRemoval& e) {
            return cat("Cannot remove required property '", e.property_name, "' from ",
                       e.element_type, " '", e.label, "'");
          },
          [](const SE::TypeMismatch& e) {
            return cat("Type mismatch on ", e.element_type, " '", e.label, ".", e.property_name,
                       "': expected ", e.expected_type, ", got ", e.actual_type);
          },
          [](const SE::CoercionFailed& e) {
            return cat("Cannot store ", e.actual_value, " in ", e.element_type, " '", e.label, ".",
                       e.property_name, "' declared as ", e.declared_type, ": ", e.reason);
          },
          [](const SE::ConstraintViolation& e) {
            return cat("Constraint violation on '", e.label, ".", e.property_name, "': ",
                       e.constraint_rule, " (actual: ", e.actual_value, ")");
          },
          [](const SE::InvalidPattern& e) {
            return cat("Invalid schema pattern '", e.pattern, "': ", e.reason);
          },
          [](const SE::ExistingDataViolatesSchema& e) {
            // The report is held through a pointer; without one the message is empty.
            return e.report ? fmt_violation_report(*e.report) : std::string();
          },
          [](const SE::InvalidSchema& e) {
            return cat("Invalid schema at ", e.path, ": ", e.reason);
          },
      },
      v_);
}

}  // namespace knotwarden::error
