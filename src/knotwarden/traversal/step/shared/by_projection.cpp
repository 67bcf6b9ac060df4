/*
 * Holds one by() projection as a kind plus the payload that kind needs, and renders it as script
 * text. The factory functions set the kind and its payload together, and display() relies on that
 * pairing when it picks which member to read. Copies are deep, so two projections never share a
 * child traversal.
 */
#include "knotwarden/traversal/step/shared/by_projection.hpp"

#include <algorithm>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

ByProjection::ByProjection(Kind kind) : kind_(kind) {}

// An empty result means no objection. The text is returned as a view of a literal, so it stays
// valid after `by` is gone.
std::string_view shared_by_refusal(const ByProjection& by) {
  switch (by.kind()) {
    case ByProjection::Kind::kKeyList:
      return "a vertex-label list is not a projection this step can use";
    case ByProjection::Kind::kColumn:
      return "a Column (keys/values) is a sort key only order() takes";
    default:
      return {};
  }
}

ByProjection ByProjection::property(value::ShortString key) {
  ByProjection p(Kind::kProperty);
  p.key_ = std::move(key);
  return p;
}

ByProjection ByProjection::traversal(ChildTraversal child) {
  ByProjection p(Kind::kTraversal);
  p.child_ = std::make_unique<ChildTraversal>(std::move(child));
  return p;
}

ByProjection ByProjection::order(Order o) {
  ByProjection p(Kind::kOrder);
  // token_ also stores a Column, so the number has meaning only together with kind_.
  p.token_ = static_cast<std::uint8_t>(o);
  return p;
}

// For kinds without a payload, such as kLabel or kId. Passing kTraversal here would leave child_
// null, which display() dereferences.
ByProjection ByProjection::token(Kind kind) { return ByProjection(kind); }

ByProjection ByProjection::json_path(value::JsonPathRef path) {
  ByProjection p(Kind::kJsonPath);
  p.path_ = std::move(path);
  return p;
}

ByProjection ByProjection::key_list(std::vector<value::ShortString> keys) {
  ByProjection p(Kind::kKeyList);
  p.keys_ = std::move(keys);
  return p;
}

ByProjection ByProjection::column(Column c) {
  ByProjection p(Kind::kColumn);
  p.token_ = static_cast<std::uint8_t>(c);
  return p;
}

// Written out because child_ is a unique_ptr and cannot be copied by default; a null child stays
// null.
ByProjection::ByProjection(const ByProjection& other)
    : kind_(other.kind_),
      token_(other.token_),
      key_(other.key_),
      child_(other.child_ ? std::make_unique<ChildTraversal>(*other.child_) : nullptr),
      path_(other.path_),
      keys_(other.keys_) {}

ByProjection& ByProjection::operator=(const ByProjection& other) {
  // The copy is finished before the noexcept move assignment starts, so if copying throws, this
  // object keeps its old contents.
  if (this != &other) *this = ByProjection(other);
  return *this;
}

// A moved-from kTraversal projection has a null child_, so give it a new value before displaying
// it.
ByProjection::ByProjection(ByProjection&&) noexcept = default;
ByProjection& ByProjection::operator=(ByProjection&&) noexcept = default;
ByProjection::~ByProjection() = default;

// Appends to `out` without clearing it, so callers can build a longer text around the projection.
void ByProjection::display(std::string& out) const {
  switch (kind_) {
    case Kind::kProperty:
      append_json_string(out, key_.view());
      return;
    case Kind::kTraversal:
      write_child_traversal(out, child_->steps);
      return;
    case Kind::kOrder:
      out += error::order_text(order_token());
      return;
    case Kind::kLabel: out += "T.label"; return;
    case Kind::kId: out += "T.id"; return;
    case Kind::kValue: out += "T.value"; return;
    case Kind::kIdentity: out += "__.identity()"; return;
    case Kind::kKey: out += "T.key"; return;
    case Kind::kCount: out += "By.Count"; return;
    case Kind::kJsonPath:
      out += "jpath(";
      append_json_string(out, value::fmt_json_path(*path_));
      out += ')';
      return;
    case Kind::kKeyList: {
      // Keys are shown whole (a by() key must read back as written); only
      // the list is cut, to keep a rendered step on one readable line.
      out += '[';
      const std::size_t shown = std::min(keys_.size(), value::kScriptCollectionItems);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        append_json_string(out, keys_[i].view());
      }
      // Receives the full key count, not `shown`, since the loop above has already limited what is
      // written.
      value::write_list_cut(out, keys_.size());
      out += ']';
      return;
    }
    case Kind::kColumn:
      out += "Column.";
      out += error::column_text(column_token());
      return;
  }
}

}  // namespace knotwarden::traversal::step
