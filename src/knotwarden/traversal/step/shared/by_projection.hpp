// ByProjection: the compiled argument of a by() modulator as the step that
// absorbed it holds it. Its evaluation against a traverser lives with the
// projection code; this header gives its forms and its script text.
//
// Value type: copying copies a child traversal deeply (steps may store plans in
// their children, so children are never shared between copies).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/step/tokens.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

struct ChildTraversal;

class ByProjection {
 public:
  // Declaration order is the projection's code.
  enum class Kind : std::uint8_t {
    kProperty,
    kTraversal,
    kOrder,
    kLabel,
    kId,
    kValue,
    kIdentity,
    kKey,
    kCount,
    kJsonPath,
    kKeyList,
    kColumn,
  };

  static ByProjection property(value::ShortString key);
  static ByProjection traversal(ChildTraversal child);
  static ByProjection order(Order o);
  // kLabel, kId, kValue, kIdentity, kKey or kCount.
  static ByProjection token(Kind kind);
  static ByProjection json_path(value::JsonPathRef path);
  static ByProjection key_list(std::vector<value::ShortString> keys);
  static ByProjection column(Column c);

  ByProjection(const ByProjection& other);
  ByProjection& operator=(const ByProjection& other);
  ByProjection(ByProjection&&) noexcept;
  ByProjection& operator=(ByProjection&&) noexcept;
  ~ByProjection();

  Kind kind() const { return kind_; }
  const value::ShortString& key() const { return key_; }            // kProperty
  const ChildTraversal* child() const { return child_.get(); }      // kTraversal
  ChildTraversal* mutable_child() { return child_.get(); }
  Order order_token() const { return static_cast<Order>(token_); }  // kOrder
  Column column_token() const { return static_cast<Column>(token_); }
  const value::JsonPathRef& path() const { return path_; }          // kJsonPath
  const std::vector<value::ShortString>& keys() const { return keys_; }  // kKeyList

  // The text inside ".by(...)".
  void display(std::string& out) const;

 private:
  explicit ByProjection(Kind kind);

  Kind kind_;
  std::uint8_t token_ = 0;
  value::ShortString key_;
  std::unique_ptr<ChildTraversal> child_;
  value::JsonPathRef path_;
  std::vector<value::ShortString> keys_;
};

// Why a step that applies a by() to a value cannot use `by`, for the two
// forms every such step refuses: a vertex-label list and a Column. Empty
// for every other form; each step adds its own refusals after this one.
std::string_view shared_by_refusal(const ByProjection& by);

}  // namespace knotwarden::traversal::step
