// The word tables of the fake-data generator. Their sizes and order are part
// of every seeded result (a table's size is the bound of the draw that picks
// from it), so an entry is never moved, added or removed: doing so changes
// what every seed gives.
#pragma once

#include <span>
#include <string_view>

namespace knotwarden::script::fake {

// A city or a state with its two-letter code.
struct FakePlace {
  std::string_view name;
  std::string_view code;
};

using WordTable = std::span<const std::string_view>;
using PlaceTable = std::span<const FakePlace>;

WordTable first_name_table();    // 200 English given names
WordTable last_name_table();     // 198 English surnames
WordTable job_level_table();     // 9, the first two empty
WordTable job_area_table();      // 15
WordTable job_role_table();      // 12
WordTable street_word_table();   // 60
WordTable street_suffix_table(); // 13
PlaceTable city_table();         // 108 US cities with their state codes
PlaceTable state_table();        // the 50 states with their postal codes
WordTable country_table();       // 60
WordTable word_table();          // 123 English words
WordTable company_suffix_table();     // 12
WordTable top_level_domain_table();   // 6
WordTable mail_domain_table();   // the three reserved example domains
WordTable lorem_word_table();    // 117

// The sentence every lorem text starts with (56 bytes).
inline constexpr std::string_view kLoremOpening = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.";

}  // namespace knotwarden::script::fake
