/*
 * Renders error records as structured diagnostic text that shows field names and nesting. Small
 * builders (diag_struct, diag_tuple, diag_list, diag_map) join pieces that are already rendered,
 * and diag_quote turns raw text into a quoted, escaped piece. The diag overloads build on these
 * from the inside out: a record renders its members first, then hands the strings to a builder.
 * Since the builders escape nothing, raw text has to pass through diag_quote before it reaches
 * them.
 */
#include "knotwarden/error/diagnostic.hpp"

#include <array>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"
#include "knotwarden/error/token_text.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::dec;

// Walks the text one decoded character at a time and writes it between double quotes. Quotes,
// backslashes and common control characters get short escapes, unprintable code points a hex
// escape, and the rest is copied. Empty text gives a pair of quotes.
std::string diag_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const base::Utf8Char c = base::decode_utf8(text, i);
    const std::size_t start = i;
    // Moves on before the switch, so `start` is kept for copying the character's own bytes. The
    // loop relies on a decoded length of at least one, also for invalid input.
    i += c.len;
    const char32_t cp = c.cp;
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        // Tested before validity, so an invalid sequence is replaced below only if its code point
        // does not count as unprintable.
        if (internal::is_unprintable(cp)) {
          std::string hex;
          char32_t v = cp;
          do {
            // Digits come out lowest first and are put in front: 0x1B gives "b", then "1b", with
            // no leading zeros.
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v >>= 4;
          } while (v != 0);
          out += cat("\\u{", hex, "}");
        } else if (!c.valid) {
          out.append(base::kReplacementUtf8);
        } else {
          // Copies the source bytes, so a printable character of several bytes stays as it was.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Joins names and ready values in the order given, for example LogicalFrame { steps: ["a"],
// positions: [1, 2] }. The values are inserted as they are, so text must be quoted by the caller.
std::string diag_struct(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  // Without fields the bare name is returned, with no braces.
  if (fields.size() == 0) return out;
  out.append(" { ");
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.append(", ");
    first = false;
    out += cat(key, ": ", value);
  }
  out.append(" }");
  return out;
}

// Unlike diag_struct, this keeps its brackets when there are no fields: the result is then the
// name followed by "()".
std::string diag_tuple(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out = cat(name, "(");
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.append(", ");
    first = false;
    out.append(f);
  }
  out.push_back(')');
  return out;
}

// Items must already be rendered; a list of raw texts goes through diag_quoted_list instead. No
// items give "[]".
std::string diag_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string diag_quoted_list(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(diag_quote(t));
  return diag_list(items);
}

std::string diag_optional_text(const std::optional<std::string>& text) {
  return diag_optional(text, diag_quote);
}

std::string diag_optional_u64(const std::optional<std::uint64_t>& n) {
  return diag_optional(n, [](std::uint64_t v) { return dec(v); });
}

std::string diag_some(std::string_view inner) { return cat("Some(", inner, ")"); }

// Keeps the order of the entries and any duplicate keys. Neither side is quoted here: the pairs a,
// 1 and b, 2 give {a: 1, b: 2}.
std::string diag_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.append(", ");
    out += cat(entries[i].first, ": ", entries[i].second);
  }
  out.push_back('}');
  return out;
}

// Any value other than kCamel is shown as "Snake".
std::string diag(Spelling spelling) { return spelling == Spelling::kCamel ? "Camel" : "Snake"; }
std::string diag(ElementKind kind) { return std::string(element_kind_diag(kind)); }
std::string diag(Direction direction) { return std::string(direction_diag(direction)); }
std::string diag(Cardinality cardinality) { return std::string(cardinality_diag(cardinality)); }
std::string diag(SchemaMode mode) { return std::string(schema_mode_diag(mode)); }

// The element type is a plain text and is quoted directly; the other three may be absent and go
// through the optional form.
std::string diag(const ValueOrigin& o) {
  return diag_struct("ValueOrigin", {{"element_type", diag_quote(o.element_type)},
                                     {"element_id", diag_optional_text(o.element_id)},
                                     {"element_label", diag_optional_text(o.element_label)},
                                     {"property", diag_optional_text(o.property)}});
}

std::string diag(const LogicalFrame& f) {
  // Numbers are rendered without quotes, one string per position, because diag_list takes finished
  // items.
  std::vector<std::string> positions;
  for (const auto p : f.positions) positions.push_back(dec(p));
  return diag_struct("LogicalFrame",
                     {{"steps", diag_quoted_list(f.steps)}, {"positions", diag_list(positions)}});
}

std::string diag(const StepFrame& f) {
  // The lambda picks the LogicalFrame overload: diag is an overloaded name and cannot be passed as
  // a function by itself.
  return diag_struct("StepFrame",
                     {{"steps", diag_quoted_list(f.steps)},
                      {"position", dec(f.position)},
                      {"logical", diag_optional(f.logical, [](const LogicalFrame& l) { return diag(l); })}});
}

std::string diag(const OperatorFailure& failure) {
  // There is no catch-all case, so a new alternative in the variant fails to compile until it gets
  // a branch here.
  return std::visit(internal::Overloaded{
                        [](const OperatorFailure::Overflow&) { return std::string("Overflow"); },
                        [](const OperatorFailure::DivisionByZero&) {
                          return std::string("DivisionByZero");
                        },
                        [](const OperatorFailure::IncompatibleOperands& e) {
                          return diag_struct("IncompatibleOperands",
                                             {{"expected", diag_quote(e.expected)}});
                        },
                    },
                    failure.v);
}

// A custom action shows as "Custom" here; its own text appears in the custom_action field of the
// request.
std::string diag(ActionKind action) { return std::string(action_kind_name(action)); }

std::string diag(const AccessResource& resource) {
  // Unlike AccessResource::text, this shows absent fields too, so the reader can tell which parts
  // were not given. The file path goes to diag_quote as raw bytes, since that function deals with
  // invalid UTF-8 itself.
  return std::visit(
      internal::Overloaded{
          [](const AccessResource::Data& d) {
            return diag_struct(
                "Data",
                {{"element", diag_optional(d.element, [](ElementKind k) { return diag(k); })},
                 {"label", diag_optional_text(d.label)}});
          },
          [](const AccessResource::Schema&) { return std::string("Schema"); },
          [](const AccessResource::Definition& d) {
            // The kind is shown by number, so a definition kind of 7 reads DefinitionKind(7)
            // inside the optional form.
            return diag_struct(
                "Definition",
                {{"kind", diag_optional(d.kind, diag_definition_kind)},
                 {"name", diag_optional_text(d.name)}});
          },
          [](const AccessResource::File& f) { return diag_tuple("File", {diag_quote(f.path)}); },
          [](const AccessResource::Option& o) { return diag_tuple("Option", {diag_quote(o.key)}); },
          [](const AccessResource::Custom& c) {
            return diag_struct("Custom",
                               {{"kind", diag_quote(c.kind)}, {"name", diag_optional_text(c.name)}});
          },
      },
      resource.v);
}

std::string diag(const AccessRequestBuf& r) {
  // The custom_action field is written for other actions as well, then usually as an empty quoted
  // text.
  return diag_struct("AccessRequestBuf", {{"action", diag(r.action)},
                                          {"custom_action", diag_quote(r.custom_action)},
                                          {"resource", diag(r.resource)}});
}

std::string diag(StoreCause cause) { return std::string(store_cause_name(cause)); }

std::string diag(const VerifyProblem& p) {
  return diag_struct("VerifyProblem", {{"path", diag_quote(p.path)},
                                       {"offset", diag_optional_u64(p.offset)},
                                       {"reason", diag_quote(p.reason)}});
}

std::string diag(const BackupDamage& d) {
  // Each problem is rendered by its own overload first, so the list below nests whole
  // VerifyProblem records.
  std::vector<std::string> problems;
  for (const auto& p : d.problems) problems.push_back(diag(p));
  return diag_struct("BackupDamage",
                     {{"side", d.side == BackupDamage::Side::kBackup ? "Backup" : "Store"},
                      {"store", diag_quote(d.store)},
                      {"backup", diag_quote(d.backup)},
                      {"problems", diag_list(problems)},
                      {"from_memory", diag_bool(d.from_memory)}});
}

std::string diag(const ViolationGroup& g) {
  // Indexed by the number in ViolationGroup::kind, so the order of the names carries their
  // meaning. Number 1 is "MissingRequired"; 6 and anything from 7 up both read "Other".
  static constexpr std::array<std::string_view, 7> kKinds = {
      "UnknownLabel",       "MissingRequired", "TypeMismatch", "ConstraintViolation",
      "UndeclaredProperty", "InvalidTopology", "Other"};
  const std::string_view kind = g.kind < kKinds.size() ? kKinds[g.kind] : "Other";
  return diag_struct("ViolationGroup", {{"kind", std::string(kind)},
                                        {"element", diag_quote(g.element)},
                                        {"label", diag_quote(g.label)},
                                        {"field", diag_optional_text(g.field)},
                                        {"example_field", diag_optional_text(g.example_field)},
                                        {"detail", diag_optional_text(g.detail)},
                                        {"count", dec(g.count)},
                                        {"sample_ids", diag_quoted_list(g.sample_ids)},
                                        {"omitted_ids", dec(g.omitted_ids)}});
}

std::string diag(const SchemaViolationReport& r) {
  std::vector<std::string> groups;
  for (const auto& g : r.groups) groups.push_back(diag(g));
  // The totals are printed as stored and not worked out from the groups, so they can cover
  // violations that the groups leave out.
  return diag_struct("SchemaViolationReport",
                     {{"mode", diag(r.mode)},
                      {"groups", diag_list(groups)},
                      {"omitted_violations", dec(r.omitted_violations)},
                      {"total_violations", dec(r.total_violations)},
                      {"violating_elements", dec(r.violating_elements)},
                      {"elements_checked", dec(r.elements_checked)}});
}

std::string diag_definition_kind(std::uint8_t kind) {
  // Gives the bare number even for kinds that definition_kind_text has a name for, so known and
  // unknown kinds look alike.
  return diag_tuple("DefinitionKind", {dec(kind)});
}

}  // namespace knotwarden::error
