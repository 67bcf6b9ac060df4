/*
 * Renders errors as the text a user sees: an "Error:" line, aligned context lines, "Caused by:"
 * lines and an optional "Help:" block. Traverser errors take the richer path, where
 * fmt_error_location collects context entries (value origins, step chains with carets, equation
 * excerpts) and append_context_lines lays them out. The other error families share
 * render_family_error, which has no context. respell_error changes an error in place and marks it
 * as camel case; the render functions later read that mark and convert the finished text.
 */
#include "knotwarden/error/render.hpp"

#include <algorithm>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/internal/spelled.hpp"
#include "knotwarden/error/internal/text.hpp"
#include "knotwarden/error/spelling.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::dec;

namespace {

// Characters as the shared UTF-8 decoder walks them, so that columns counted
// by the math() reader land on the same characters here.
std::size_t char_count(std::string_view s) { return base::count_utf8_chars(s); }

// The byte offset of character `chars` (the end past the last), walking
// from `from`, the offset of character `from_chars`. No table of offsets:
// an equation may be megabytes long, its excerpt is 64 characters.
std::size_t char_offset(std::string_view s, std::size_t from, std::uint64_t from_chars, std::uint64_t chars) {
  // `from` must be the start of a character and `from_chars` its index, otherwise the result is
  // shifted. If `chars` is not past `from_chars`, the result is `from` itself.
  std::size_t i = from;
  for (std::uint64_t c = from_chars; c < chars && i < s.size(); ++c) i += base::decode_utf8(s, i).len;
  return i;
}

// Splits at LF; a CR right before the LF is dropped; a final LF does not
// start an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", "\n"
  // gives one empty line, and an empty text gives none.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The bound on `start` keeps the look back inside the current line; for an empty first line it
    // would otherwise read before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Looks only at the outermost error, because that is where respell_error leaves its mark: either a
// Spelled wrapper or the spelling field of a StepFailed.
bool camel_marked(const TraverserError& error) {
  if (const auto* s = error.get_if<TraverserError::Spelled>()) return s->spelling == Spelling::kCamel;
  if (const auto* s = error.get_if<TraverserError::StepFailed>()) {
    return s->spelling == Spelling::kCamel;
  }
  return false;
}

std::string origin_text(const ValueOrigin& origin) {
  std::string out(origin.element_type);
  if (origin.element_id) out += cat(" id=\"", *origin.element_id, "\"");
  if (origin.element_label) out += cat(" label=\"", *origin.element_label, "\"");
  if (origin.property) out += cat(" property=\"", *origin.property, "\"");
  return out;
}

void add_value_entries(std::vector<ContextEntry>& out, const std::optional<std::string>& value,
                       const Boxed<ValueOrigin>& origin) {
  if (value) out.push_back({"value", *value});
  if (origin) out.push_back({"origin", origin_text(*origin)});
}

std::string join_dotted(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

// Walks the chain of StepFailed records from the outermost step inwards, adding to `path` as it
// goes. An outer record with step 2 and an inner one with child 0 and step 1 are labelled "at #2"
// and "at #2.0.1".
void add_step_entries(std::vector<ContextEntry>& out, const TraverserError& error) {
  std::vector<std::string> path;
  for (const TraverserError* at = &error; at != nullptr;) {
    const auto* rec = at->get_if<TraverserError::StepFailed>();
    if (rec == nullptr) break;
    for (auto& c : step_path_components(rec->step_index, rec->child_index)) {
      path.push_back(std::move(c));
    }
    // A record without a frame gets no line of its own, but its components stay in `path`, so
    // deeper labels remain complete.
    if (rec->frame) {
      const StepFrame& f = *rec->frame;
      const std::uint64_t position[] = {f.position};
      const std::string label = cat("at #", join_dotted(path));
      // When the logical steps differ from the executed ones, the logical view takes the "at #"
      // line and the executed steps follow as "plan". When they are equal, or no logical position
      // is known, one line is enough.
      if (f.logical && !f.logical->positions.empty() && f.logical->steps != f.steps) {
        out.push_back({label, fmt_step_marker(f.logical->steps, f.logical->positions)});
        out.push_back({"plan", fmt_step_marker(f.steps, position)});
      } else {
        out.push_back({label, fmt_step_marker(f.steps, position)});
      }
    }
    at = rec->source.get();
  }
}

// Shows the expression with carets under the faulty part. The column counts characters from 1; 0
// is accepted and puts the caret where column 1 would.
ContextEntry equation_entry(const TraverserError::MathExpression& e) {
  const std::uint64_t n = char_count(e.expr);
  const std::uint64_t col = e.column;
  std::string snippet;
  std::uint64_t c = col;
  if (n <= 64) {
    snippet = e.expr;
  } else {
    // A window of at most 64 characters starts 33 before the column, leaving 32 characters ahead
    // of the faulty one. For 200 characters and column 100 it covers characters 67 up to 131. The
    // min with n keeps a column past the end from starting outside the text.
    const std::uint64_t start = std::min<std::uint64_t>(n, col > 33 ? col - 33 : 0);
    const std::uint64_t end = std::min<std::uint64_t>(n, start + 64);
    if (col > 33) snippet.append("\xE2\x80\xA6");
    const std::size_t first = char_offset(e.expr, 0, 0, start);
    // Continues from `first`, so the part before the window is decoded only once.
    const std::size_t last = char_offset(e.expr, first, start, end);
    snippet.append(std::string_view(e.expr).substr(first, last - first));
    if (start + 64 < n) snippet.append("\xE2\x80\xA6");
    // The column is made relative to the excerpt, plus 1 for the leading ellipsis: 100 - 67 + 1 =
    // 34.
    if (col > 33) c = col - start + 1;
  }
  // The 6 is the width of math(" in front of the snippet. Column 34 gives a pad of 39: those 6,
  // the ellipsis and 32 characters.
  const std::uint64_t pad = c == 0 ? 6 : c - 1 + 6;
  // A zero width still shows one caret, and a huge one cannot stretch the line beyond 64.
  const std::uint64_t carets = std::clamp<std::uint64_t>(e.width, 1, 64);
  std::string text = cat("math(\"", snippet, "\")\n");
  text.append(pad, ' ');
  text.append(carets, '^');
  return {"equation", std::move(text)};
}

// A step name is either a call text ("group_count(...)") or a bare name
// ("group_count"); a bare name is respelled as one identifier, since the
// call-form rule alone would leave it in snake case.
std::string respell_name(std::string_view name) {
  return name.find('(') != std::string_view::npos ? convert_spelling(name)
                                                  : convert_identifier(name);
}

}  // namespace

std::vector<std::string> step_path_components(std::optional<std::uint64_t> step_index,
                                              std::optional<std::uint64_t> child_index) {
  std::vector<std::string> out;
  // The child comes first, since it selects the branch in which the step index then counts: step 3
  // in child 1 gives "1", "3". An unknown step is shown as "?".
  if (child_index) out.push_back(dec(*child_index));
  out.push_back(step_index ? dec(*step_index) : std::string("?"));
  return out;
}

// Joins the steps with dots and puts carets under the marked ones on a second line. Steps "V()"
// and "out()" with position 1 give "V().out()" and below it four spaces and five carets.
std::string fmt_step_marker(std::span<const std::string> full_steps,
                            std::span<const std::uint64_t> positions) {
  // The carets below follow the texts as shown, each cut as messages cut
  // what a script wrote.
  std::vector<std::string> shown;
  shown.reserve(full_steps.size());
  for (const std::string& step : full_steps) shown.push_back(internal::cut_quoted(step));
  const std::span<const std::string> steps(shown);
  std::string joined = join_dotted(steps);
  if (positions.empty()) return joined;
  const auto marked = [&](std::size_t i) {
    for (const std::uint64_t p : positions) {
      if (p == i) return true;
    }
    return false;
  };
  std::string marker;
  std::size_t chars = 0;  // characters in `marker` (all ASCII)
  std::size_t offset = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::size_t w = char_count(steps[i]);
    if (marked(i)) {
      // Between two adjacent marked steps the carets also cover the dot, giving one unbroken run:
      // positions 0 and 1 of the example above give nine carets.
      const std::size_t start = (i > 0 && marked(i - 1)) ? offset - 1 : offset;
      if (chars < start) {
        marker.append(start - chars, ' ');
        chars = start;
      }
      if (chars < offset + w) {
        marker.append(offset + w - chars, '^');
        chars = offset + w;
      }
    }
    // The extra 1 is the dot that join_dotted puts between steps.
    offset += w + 1;
  }
  // Positions outside the list mark nothing, and then the joined steps are returned without a
  // blank second line.
  if (marker.find_first_not_of(" \t") == std::string::npos) return joined;
  return cat(joined, "\n", marker);
}

std::vector<ContextEntry> value_error_context(const ValueOpError& error) {
  std::vector<ContextEntry> out;
  if (const auto* e = error.get_if<ValueOpError::CastException>()) {
    add_value_entries(out, e->value, e->origin);
  } else if (const auto* e = error.get_if<ValueOpError::IncomparableValues>()) {
    add_value_entries(out, e->value, e->origin);
  }
  return out;
}

std::vector<ContextEntry> fmt_error_location(const TraverserError& error) {
  // Spelled wrappers carry no location, so the entries come from the error inside them.
  const TraverserError& e = internal::skip_spelled(error);
  std::vector<ContextEntry> out;
  if (const auto* v = e.get_if<ValueOpError>()) {
    out = value_error_context(*v);
  } else if (e.get_if<TraverserError::StepFailed>() != nullptr) {
    add_step_entries(out, e);
  } else if (const auto* m = e.get_if<TraverserError::MathExpression>()) {
    out.push_back(equation_entry(*m));
  }
  return out;
}

// Pads the labels so that all texts start in the same column: next to "origin", the shorter
// "value" gets two spaces after its colon instead of one. Each entry begins with its own newline,
// so `out` should not end with one.
void append_context_lines(std::string& out, std::span<const ContextEntry> entries) {
  std::size_t width = 0;
  for (const auto& entry : entries) width = std::max(width, char_count(entry.label));
  for (const auto& entry : entries) {
    const std::vector<std::string_view> lines = split_lines(entry.text);
    if (lines.empty()) continue;
    std::string header = cat("  ", entry.label, ":");
    header.append(width - char_count(entry.label) + 1, ' ');
    // Later lines are indented by the full header width. The caret lines of steps and equations
    // depend on this to stay under the text they mark.
    const std::size_t indent = char_count(header);
    out += cat("\n", header, lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      out.push_back('\n');
      out.append(indent, ' ');
      out.append(lines[i]);
    }
  }
}

void append_help_lines(std::string& out, std::string_view help) {
  const std::vector<std::string_view> lines = split_lines(help);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Six spaces match the width of "Help: ", so continuation lines align with the first.
    out.append(i == 0 ? "\nHelp: " : "\n      ");
    out.append(lines[i]);
  }
}

std::string render_error_with_help(const TraverserError& error) {
  if (const auto* s = error.get_if<TraverserError::Spelled>()) {
    if (!s->source) return "Error: ";
    // The inner text already carries its "Error: " prefix and its causes, so it is returned as it
    // is or respelled whole.
    std::string inner = render_error_with_help(*s->source);
    return s->spelling == Spelling::kCamel ? convert_spelling(inner) : inner;
  }
  std::string out = cat("Error: ", error.message());
  append_context_lines(out, fmt_error_location(error));
  const TraverserError& root = root_cause(error);
  // Compared by address: an error that is its own root must not be repeated as its own cause.
  if (&root != &error) {
    out += cat("\nCaused by: ", root.message());
    append_context_lines(out, fmt_error_location(root));
  }
  // Starts at the root's source, as the root's message is already printed either by the block
  // above or as the error line.
  for (const ErrorCause* cause = root.source(); cause != nullptr; cause = cause->source()) {
    out += cat("\nCaused by: ", cause->message());
  }
  // Conversion comes last so that it reaches the context and cause lines as well as the message.
  if (const auto* s = error.get_if<TraverserError::StepFailed>();
      s != nullptr && s->spelling == Spelling::kCamel) {
    return convert_spelling(out);
  }
  return out;
}

std::optional<std::string> error_help_text(const TraverserError& error) {
  std::optional<std::string> help = build_error_help(error);
  if (help && camel_marked(error)) return convert_spelling(*help);
  return help;
}

std::string render_traversal_error_with_help(const TraverserError& error) {
  std::string out = render_error_with_help(error);
  // The body and the help are each converted by their own function before they are joined, so no
  // text is respelled twice here.
  if (const auto help = error_help_text(error)) append_help_lines(out, *help);
  return out;
}

std::string render_graph_error_with_help(const GraphError& error) {
  return render_family_error(error.message(), error.source(), graph_error_help(error));
}

std::string render_schema_error_with_help(const SchemaError& error) {
  return render_family_error(error.message(), nullptr, schema_error_help(error));
}

std::string render_import_error_with_help(const GraphIoError& error) {
  return render_family_error(error.message(), error.source(), import_error_help(error));
}

std::string render_store_error_with_help(const PersistError& error) {
  return render_family_error(error.message(), error.source(), persist_error_help(error));
}

std::string render_script_error_with_help(const ScriptError& error) {
  return render_family_error(error.message(), nullptr, script_error_help(error));
}

// Follows source() until nullptr, one line per link, so the chain must end. The help comes after
// the last cause.
std::string render_family_error(std::string_view message, const ErrorCause* source,
                                std::optional<std::string_view> help) {
  std::string out = cat("Error: ", message);
  for (const ErrorCause* cause = source; cause != nullptr; cause = cause->source()) {
    out += cat("\nCaused by: ", cause->message());
  }
  if (help) append_help_lines(out, *help);
  return out;
}

void respell_error(TraverserError& error, bool camel) {
  // An error that is already wrapped is left alone, so a second call does not nest one Spelled
  // inside another.
  if (!camel || error.get_if<TraverserError::Spelled>() != nullptr) return;
  // The root cause's PermissionDenied names the refused operation.
  TraverserError* root = &error;
  while (TraverserError* inner = root->wrapped()) root = inner;
  // Done before the wrapping at the end, because `root` may be `error` itself, whose content is
  // moved out there.
  if (auto* denied = root->get_if<TraverserError::PermissionDenied>()) {
    denied->step = respell_name(denied->step);
  }
  // A misplaced modulator's refusal quotes the step's call form too.
  if (auto* refused = root->get_if<TraverserError::InvalidModulator>()) {
    refused->step = respell_name(refused->step);
    refused->reason = convert_spelling(refused->reason);
  }
  if (error.get_if<TraverserError::StepFailed>() != nullptr) {
    // Covers the same chain as add_step_entries, so the step names and frames of all nested
    // records are respelled, not just the outermost.
    for (TraverserError* at = &error; at != nullptr;) {
      auto* rec = at->get_if<TraverserError::StepFailed>();
      if (rec == nullptr) break;
      rec->step_name = respell_name(rec->step_name);
      if (rec->frame) {
        for (auto& s : rec->frame->steps) s = convert_spelling(s);
        if (rec->frame->logical) {
          for (auto& s : rec->frame->logical->steps) s = convert_spelling(s);
        }
      }
      at = rec->source.get();
    }
    // A StepFailed has its own spelling field and needs no wrapper. Only the outermost record is
    // marked, which suffices because rendering tests that one and converts the whole text.
    error.get_if<TraverserError::StepFailed>()->spelling = Spelling::kCamel;
    return;
  }
  // The old error is moved out first, since the new value assigned to `error` has to own it.
  TraverserError former = std::move(error);
  error = TraverserError(TraverserError::Spelled{Spelling::kCamel,
                                                 Boxed<TraverserError>(std::move(former))});
}

void respell_error(Error& error, bool camel) { respell_error(*error, camel); }

}  // namespace knotwarden::error
