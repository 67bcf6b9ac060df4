/*
 * Defines the constructors, assignments and destructor of TraverserPath where path_step.hpp is
 * included, since copying or destroying a vector of TraverserPathStep needs that type to be
 * complete.
 */
#include "knotwarden/value/path.hpp"

#include <utility>

#include "knotwarden/value/path_step.hpp"

namespace knotwarden::value {

TraverserPath::TraverserPath() noexcept = default;
TraverserPath::TraverserPath(std::vector<TraverserPathStep> s) noexcept : steps(std::move(s)) {}
TraverserPath::TraverserPath(const TraverserPath& o) = default;
TraverserPath::TraverserPath(TraverserPath&& o) noexcept = default;
TraverserPath& TraverserPath::operator=(const TraverserPath& o) = default;
TraverserPath& TraverserPath::operator=(TraverserPath&& o) noexcept = default;
TraverserPath::~TraverserPath() = default;

}  // namespace knotwarden::value
