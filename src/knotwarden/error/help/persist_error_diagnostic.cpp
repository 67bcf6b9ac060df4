// The diagnostic form of persistence errors (and of the graph errors they
// nest): a mechanical rendering for developers of the variant name and its
// fields in declaration order, named fields as "name: value" in braces,
// texts quoted, optional values as None or Some(..).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void append_hex(std::string& out, uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// A text in double quotes with the escapes of the diagnostic form.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\0':
        out.append("\\0");
        ++i;
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out.append("\\u{");
      append_hex(out, b);
      out.push_back('}');
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) are not printable either.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      if (c >= 0x80 && c <= 0x9F) {
        out.append("\\u{");
        append_hex(out, c);
        out.push_back('}');
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string dec(uint64_t v) { return std::to_string(v); }
std::string dec_signed(int64_t v) { return std::to_string(v); }

template <typename T, typename F>
std::string optional_of(const std::optional<T>& v, F&& form) {
  return v ? "Some(" + form(*v) + ")" : std::string("None");
}

std::string opt_text(const std::optional<std::string>& v) { return optional_of(v, quoted); }
std::string opt_u64(const std::optional<uint64_t>& v) { return optional_of(v, dec); }

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(quoted(items[i]));
  }
  out.push_back(']');
  return out;
}

// "Name { a: 1, b: 2 }", or the bare name without fields.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  Record& field(std::string_view name, std::string_view value) {
    out_.append(first_ ? " { " : ", ").append(name).append(": ").append(value);
    first_ = false;
    return *this;
  }
  std::string done() {
    if (!first_) out_.append(" }");
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

std::string wrapper(std::string_view name, std::string_view inner) {
  std::string out(name);
  out.append("(").append(inner).append(")");
  return out;
}

std::string element_kind(ElementKind kind) { return kind == ElementKind::kEdge ? "Edge" : "Vertex"; }

std::string schema_mode(SchemaMode mode) {
  switch (mode) {
    case SchemaMode::kOpen:
      return "Open";
    case SchemaMode::kClosed:
      return "Closed";
    case SchemaMode::kNone:
      break;
  }
  return "None";
}

std::string violation_kind(uint8_t kind) {
  static constexpr std::string_view kNames[] = {
      "UnknownLabel",       "MissingRequired", "TypeMismatch", "ConstraintViolation",
      "UndeclaredProperty", "InvalidTopology", "Other"};
  return std::string(kind < std::size(kNames) ? kNames[kind] : kNames[6]);
}

std::string violation_report(const SchemaViolationReport& r) {
  std::string groups = "[";
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const ViolationGroup& g = r.groups[i];
    if (i > 0) groups.append(", ");
    groups.append(Record("ViolationGroup")
                      .field("kind", violation_kind(g.kind))
                      .field("element", quoted(g.element))
                      .field("label", quoted(g.label))
                      .field("field", opt_text(g.field))
                      .field("example_field", opt_text(g.example_field))
                      .field("detail", opt_text(g.detail))
                      .field("count", dec(g.count))
                      .field("sample_ids", text_list(g.sample_ids))
                      .field("omitted_ids", dec(g.omitted_ids))
                      .done());
  }
  groups.push_back(']');
  return Record("SchemaViolationReport")
      .field("mode", schema_mode(r.mode))
      .field("groups", groups)
      .field("omitted_violations", dec(r.omitted_violations))
      .field("total_violations", dec(r.total_violations))
      .field("violating_elements", dec(r.violating_elements))
      .field("elements_checked", dec(r.elements_checked))
      .done();
}

std::string schema_error_diagnostic(const SchemaError& error) {
  using S = SchemaError;
  const auto property = [](std::string_view name, std::string_view element_type, const std::string& label,
                           const std::string& property_name) {
    return Record(name)
        .field("element_type", quoted(element_type))
        .field("label", quoted(label))
        .field("property_name", quoted(property_name))
        .done();
  };
  return std::visit(
      Overloaded{
          [](const S::UnknownVertexLabel& e) {
            return Record("UnknownVertexLabel")
                .field("label", quoted(e.label))
                .field("allowed", text_list(e.allowed))
                .done();
          },
          [](const S::UnknownEdgeLabel& e) {
            return Record("UnknownEdgeLabel")
                .field("label", quoted(e.label))
                .field("allowed", text_list(e.allowed))
                .done();
          },
          [](const S::InvalidEdgeTopology& e) {
            return Record("InvalidEdgeTopology")
                .field("source_label", quoted(e.source_label))
                .field("edge_label", quoted(e.edge_label))
                .field("target_label", quoted(e.target_label))
                .field("allowed", text_list(e.allowed))
                .done();
          },
          [&](const S::UndeclaredProperty& e) {
            return property("UndeclaredProperty", e.element_type, e.label, e.property_name);
          },
          [&](const S::MissingRequiredProperty& e) {
            return property("MissingRequiredProperty", e.element_type, e.label, e.property_name);
          },
          [&](const S::RequiredPropertyRemoval& e) {
            return property("RequiredPropertyRemoval", e.element_type, e.label, e.property_name);
          },
          [](const S::TypeMismatch& e) {
            return Record("TypeMismatch")
                .field("element_type", quoted(e.element_type))
                .field("label", quoted(e.label))
                .field("property_name", quoted(e.property_name))
                .field("expected_type", quoted(e.expected_type))
                .field("actual_type", quoted(e.actual_type))
                .done();
          },
          [](const S::CoercionFailed& e) {
            return Record("CoercionFailed")
                .field("element_type", quoted(e.element_type))
                .field("label", quoted(e.label))
                .field("property_name", quoted(e.property_name))
                .field("declared_type", quoted(e.declared_type))
                .field("actual_value", quoted(e.actual_value))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const S::ConstraintViolation& e) {
            return Record("ConstraintViolation")
                .field("label", quoted(e.label))
                .field("property_name", quoted(e.property_name))
                .field("constraint_rule", quoted(e.constraint_rule))
                .field("actual_value", quoted(e.actual_value))
                .done();
          },
          [](const S::InvalidPattern& e) {
            return Record("InvalidPattern")
                .field("pattern", quoted(e.pattern))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const S::ExistingDataViolatesSchema& e) {
            return Record("ExistingDataViolatesSchema")
                .field("report", e.report ? violation_report(*e.report) : violation_report({}))
                .done();
          },
          [](const S::InvalidSchema& e) {
            return Record("InvalidSchema")
                .field("path", quoted(e.path))
                .field("reason", quoted(e.reason))
                .field("hint", quoted(e.hint))
                .done();
          },
      },
      error.variant());
}

std::string definition_error_diagnostic(const DefinitionError& error) {
  using D = DefinitionError;
  return std::visit(
      Overloaded{
          [](const D::InvalidName& e) {
            return Record("InvalidName")
                .field("kind", quoted(e.kind))
                .field("name", quoted(e.name))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const D::InvalidFolder& e) {
            return Record("InvalidFolder")
                .field("name", quoted(e.name))
                .field("folder", quoted(e.folder))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const D::InvalidField& e) {
            return Record("InvalidField")
                .field("name", quoted(e.name))
                .field("field", quoted(e.field))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const D::InvalidParameter& e) {
            return Record("InvalidParameter")
                .field("parameter", quoted(e.parameter))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const D::TooManyDefinitions& e) {
            return Record("TooManyDefinitions").field("limit", dec(e.limit)).done();
          },
          [](const D::NotFound& e) {
            return Record("NotFound").field("kind", quoted(e.kind)).field("name", quoted(e.name)).done();
          },
          [](const D::Conflict& e) {
            return Record("Conflict")
                .field("name", quoted(e.name))
                .field("existing", quoted(e.existing))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const D::Malformed& e) { return Record("Malformed").field("reason", quoted(e.reason)).done(); },
      },
      error.variant());
}

std::string json_path_error_diagnostic(const JsonPathError& error) {
  using J = JsonPathError;
  return std::visit(
      Overloaded{
          [](const J::FirstSegmentNotName&) { return std::string("FirstSegmentNotName"); },
          [](const J::KeyOnNonObject& e) {
            return Record("KeyOnNonObject").field("at", quoted(e.at)).field("found", quoted(e.found)).done();
          },
          [](const J::IndexOnNonArray& e) {
            return Record("IndexOnNonArray").field("at", quoted(e.at)).field("found", quoted(e.found)).done();
          },
          [](const J::IndexOutOfRange& e) {
            return Record("IndexOutOfRange")
                .field("at", quoted(e.at))
                .field("index", dec_signed(e.index))
                .field("len", dec(e.len))
                .done();
          },
          [](const J::MissingArray& e) { return Record("MissingArray").field("at", quoted(e.at)).done(); },
          [](const J::CardinalityWithPath&) { return std::string("CardinalityWithPath"); },
      },
      error.variant());
}

std::string os_error_diagnostic(const OsError& e) {
  return Record("Os").field("code", std::to_string(e.code())).field("message", quoted(e.message())).done();
}

std::string graph_error_diagnostic(const GraphError& error);

// The hook error of a refused commit or mark: persistence and graph errors
// in their own form, any other error by its quoted message.
std::string cause_diagnostic(const ErrorCause* cause) {
  if (cause == nullptr) return "None";
  if (const auto* p = dynamic_cast<const PersistError*>(cause)) return persist_error_diagnostic(*p);
  if (const auto* g = dynamic_cast<const GraphError*>(cause)) return graph_error_diagnostic(*g);
  if (const auto* o = dynamic_cast<const OsError*>(cause)) return os_error_diagnostic(*o);
  return quoted(cause->message());
}

std::string graph_error_diagnostic(const GraphError& error) {
  using G = GraphError;
  const auto id_record = [](std::string_view name, const std::string& id) {
    return Record(name).field("id", quoted(id)).done();
  };
  return std::visit(
      Overloaded{
          [&](const G::VertexNotFound& e) { return id_record("VertexNotFound", e.id); },
          [&](const G::EdgeNotFound& e) { return id_record("EdgeNotFound", e.id); },
          [&](const G::VertexIdUniqueConstraint& e) { return id_record("VertexIdUniqueConstraint", e.id); },
          [&](const G::EdgeIdUniqueConstraint& e) { return id_record("EdgeIdUniqueConstraint", e.id); },
          [](const G::ElementRemoved& e) {
            return Record("ElementRemoved").field("kind", element_kind(e.kind)).done();
          },
          [](const G::InvalidElementState& e) {
            return Record("InvalidElementState").field("reason", quoted(e.reason)).done();
          },
          [](const G::InvalidLabel& e) {
            return Record("InvalidLabel").field("label", quoted(e.label)).done();
          },
          [](const G::InvalidPropertyValue& e) {
            return Record("InvalidPropertyValue")
                .field("property_name", quoted(e.property_name))
                .field("kind", quoted(e.kind))
                .done();
          },
          [](const G::InvalidPropertyPath& e) {
            return Record("InvalidPropertyPath")
                .field("path", quoted(e.path))
                .field("fault", json_path_error_diagnostic(e.fault))
                .done();
          },
          [](const SchemaError& e) { return wrapper("Schema", schema_error_diagnostic(e)); },
          [](const DefinitionError& e) { return wrapper("Definition", definition_error_diagnostic(e)); },
          [](const G::CommitRejected& e) {
            return Record("CommitRejected")
                .field("hook", quoted(e.hook))
                .field("source", cause_diagnostic(e.source.get()))
                .done();
          },
          [](const G::MarkUnavailable& e) {
            return Record("MarkUnavailable").field("reason", quoted(e.reason)).done();
          },
          [](const G::MarkRejected& e) {
            return Record("MarkRejected")
                .field("hook", quoted(e.hook))
                .field("source", cause_diagnostic(e.source.get()))
                .done();
          },
          [](const G::Unsupported& e) {
            return Record("Unsupported").field("operation", quoted(e.operation)).done();
          },
          [](const G::SequenceOverflow& e) {
            return Record("SequenceOverflow").field("sequence", quoted(e.sequence)).done();
          },
          [](const G::InvalidChangeSet& e) {
            return Record("InvalidChangeSet").field("reason", quoted(e.reason)).done();
          },
          [](const G::ResourceLimitExceeded& e) {
            return Record("ResourceLimitExceeded")
                .field("operation", quoted(e.operation))
                .field("limit", quoted(e.limit))
                .field("max", opt_u64(e.max))
                .field("observed", opt_u64(e.observed))
                .done();
          },
      },
      error.variant());
}

std::string backup_damage_diagnostic(const BackupDamage& d) {
  std::string problems = "[";
  for (size_t i = 0; i < d.problems.size(); ++i) {
    const VerifyProblem& p = d.problems[i];
    if (i > 0) problems.append(", ");
    problems.append(Record("VerifyProblem")
                        .field("path", quoted(p.path))
                        .field("offset", opt_u64(p.offset))
                        .field("reason", quoted(p.reason))
                        .done());
  }
  problems.push_back(']');
  return Record("BackupDamage")
      .field("side", d.side == BackupDamage::Side::kBackup ? "Backup" : "Store")
      .field("store", quoted(d.store))
      .field("backup", quoted(d.backup))
      .field("problems", problems)
      .field("from_memory", d.from_memory ? "true" : "false")
      .done();
}

}  // namespace

std::string persist_error_diagnostic(const PersistError& error) {
  using P = PersistError;
  return std::visit(
      Overloaded{
          [](const P::Io& e) {
            return Record("Io")
                .field("context", quoted(e.context))
                .field("source", os_error_diagnostic(e.source))
                .done();
          },
          [](const P::Corrupt& e) {
            return Record("Corrupt")
                .field("location", quoted(e.location))
                .field("offset", dec(e.offset))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const P::UnsupportedVersion& e) {
            return Record("UnsupportedVersion")
                .field("location", quoted(e.location))
                .field("found", dec(e.found))
                .field("supported", dec(e.supported))
                .done();
          },
          [](const P::MemoryBudget& e) {
            return Record("MemoryBudget").field("needed", dec(e.needed)).field("limit", dec(e.limit)).done();
          },
          [](const P::LineageMismatch& e) {
            return Record("LineageMismatch")
                .field("journal", dec(e.journal))
                .field("expected", quoted(e.expected))
                .field("found", quoted(e.found))
                .done();
          },
          [](const P::Gap& e) {
            return Record("Gap")
                .field("journal", dec(e.journal))
                .field("offset", dec(e.offset))
                .field("expected", dec(e.expected))
                .field("found", dec(e.found))
                .done();
          },
          [](const P::TargetNotReached& e) {
            return Record("TargetNotReached")
                .field("target", quoted(e.target))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const P::Encode& e) {
            return Record("Encode").field("what", quoted(e.what)).field("reason", quoted(e.reason)).done();
          },
          [](const P::CommitTooLarge& e) {
            return Record("CommitTooLarge")
                .field("commit_seq", dec(e.commit_seq))
                .field("bytes", dec(e.bytes))
                .field("limit", dec(e.limit))
                .done();
          },
          [](const P::Poisoned& e) { return Record("Poisoned").field("reason", quoted(e.reason)).done(); },
          [](const P::Locked& e) { return Record("Locked").field("path", quoted(e.path)).done(); },
          [](const P::NotAStore& e) {
            return Record("NotAStore").field("path", quoted(e.path)).field("reason", quoted(e.reason)).done();
          },
          [](const P::DirectoryNotEmpty& e) {
            return Record("DirectoryNotEmpty").field("path", quoted(e.path)).done();
          },
          [](const P::OlderFormat& e) {
            return Record("OlderFormat")
                .field("path", quoted(e.path))
                .field("found", dec(e.found))
                .field("supported", dec(e.supported))
                .done();
          },
          [](const P::Store& e) {
            return Record("Store")
                .field("operation", quoted(e.operation))
                .field("cause", store_cause_name(e.cause))
                .field("reason", quoted(e.reason))
                .done();
          },
          [](const P::Maintenance& e) {
            return Record("Maintenance").field("path", quoted(e.path)).field("damage", dec(e.damage)).done();
          },
          [](const P::ReadOnly& e) {
            return Record("ReadOnly").field("path", quoted(e.path)).field("reason", quoted(e.reason)).done();
          },
          [](const P::IsBackup& e) {
            return Record("IsBackup")
                .field("path", quoted(e.path))
                .field("commit_seq", dec(e.commit_seq))
                .done();
          },
          [](const P::BackupRefused& e) {
            return Record("BackupRefused").field("reason", quoted(e.reason)).done();
          },
          [](const P::BackupDamaged& e) {
            return wrapper("BackupDamaged",
                           e.damage ? backup_damage_diagnostic(*e.damage) : backup_damage_diagnostic({}));
          },
          [](const P::DamageFound& e) {
            return Record("DamageFound")
                .field("path", quoted(e.path))
                .field("found_by", quoted(e.found_by))
                .field("problems", dec(e.problems))
                .done();
          },
          [](const GraphError& e) { return wrapper("Graph", graph_error_diagnostic(e)); },
      },
      error.variant());
}

}  // namespace knotwarden::error
