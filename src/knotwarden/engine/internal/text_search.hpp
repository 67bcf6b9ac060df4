// Substring search in time linear in the text and the pattern, whatever
// either holds. Scripts choose both sides of every search (`contains`,
// `index_of`, `replace`, `split`, string subtraction), and the library's
// own search compares the pattern at every place of the text, which a
// pattern like "aaa...ab" turns into |text| x |pattern| steps inside one
// operation, where no operation limit or time-out can stop it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace knotwarden::engine::internal {

// The byte offset of the first occurrence of `pattern` in `text` at or
// after `from`, or npos. An empty pattern is found at `from` (when `from`
// is within the text). Two-way string matching (Crochemore and Perrin):
// O(|text| + |pattern|) time and constant space.
std::size_t find_text(std::string_view text, std::string_view pattern, std::size_t from = 0);
// The byte offset of the last occurrence of `pattern` that ends at or
// before `end`, or npos; as linear.
std::size_t rfind_text(std::string_view text, std::string_view pattern, std::size_t end);
// The text with every non-overlapping occurrence of `find` (not empty),
// searched from the left, replaced by `with`.
std::string replace_all(std::string_view text, std::string_view find, std::string_view with);

}  // namespace knotwarden::engine::internal
