/*
 * Turns one argument into a list by moving out a plain array, copying out a shared one, or
 * wrapping anything else.
 */
#include "knotwarden/script/dynamic/list_args.hpp"

#include <utility>

#include "knotwarden/script/dynamic/shared_view.hpp"

namespace knotwarden::script {

std::vector<engine::Dynamic> traversal_list_call(engine::Dynamic v) {
  if (v.tag() == engine::DynamicTag::Array) return std::move(v.as_array_mut());
  {
    // The inner block ends the view before `v`, which it was made from, is moved below.
    const SharedView view(v);
    if (view.is(engine::DynamicTag::Array)) return view.get()->as_array();
  }
  std::vector<engine::Dynamic> one;
  one.push_back(std::move(v));
  return one;
}

std::vector<engine::Dynamic> spread_lone_argument(std::vector<engine::Dynamic> args) {
  if (args.size() != 1) return args;
  return traversal_list_call(std::move(args.front()));
}

}  // namespace knotwarden::script
