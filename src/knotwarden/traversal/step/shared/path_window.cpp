/*
 * Stores the label of a from() or to() in the window and writes the window back as script text.
 */
#include "knotwarden/traversal/step/shared/path_window.hpp"

#include "knotwarden/base/json_string.hpp"

namespace knotwarden::traversal::step {

void PathWindow::accept(FromToPayload payload, StepId modulator) {
  // On a wrong count both labels stay as they were.
  if (payload.labels.size() != 1) {
    problem.record(1, "from()/to() of a path step takes exactly one step label");
    return;
  }
  (modulator == StepId::kFrom ? from : to) = std::move(payload.labels.front());
}

// Writes from before to, whichever was accepted first.
void PathWindow::display(std::string& out) const {
  if (from) {
    out += ".from(";
    append_json_string(out, from->view());
    out += ')';
  }
  if (to) {
    out += ".to(";
    append_json_string(out, to->view());
    out += ')';
  }
}

}  // namespace knotwarden::traversal::step
