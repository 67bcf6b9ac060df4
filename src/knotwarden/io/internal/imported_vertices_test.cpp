#include "knotwarden/io/internal/imported_vertices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace knotwarden::io::internal {
namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::ShortString;

// The orders a file may list its vertices in, as the ids of its vertices.
enum class Order { kSorted, kShuffled, kFalling, kShuffledWithFarNumbers, kTextsAmongNumbers };

std::vector<std::string> ids_in(Order order, std::size_t count, std::uint32_t seed) {
  std::vector<std::uint64_t> numbers(count);
  std::iota(numbers.begin(), numbers.end(), 0);
  std::mt19937 rng(seed);
  if (order == Order::kFalling) std::reverse(numbers.begin(), numbers.end());
  if (order != Order::kSorted && order != Order::kFalling) std::shuffle(numbers.begin(), numbers.end(), rng);
  std::vector<std::string> ids;
  for (const std::uint64_t n : numbers) {
    if (order == Order::kShuffledWithFarNumbers && n % 61 == 0) {
      ids.push_back(std::to_string(800'000'000 + n));
    } else if (order == Order::kTextsAmongNumbers && n % 7 == 0) {
      ids.push_back("v" + std::to_string(n));
    } else {
      ids.push_back(std::to_string(n));
    }
  }
  return ids;
}

// Every vertex an import recorded is found by its id, by number where the
// id is one the table can take, whatever the order the file gave them in;
// ids no vertex has are not found, in the table's range and past it.
TEST(ImportedVertices, EveryVertexIsFoundInAnyOrderAndAbsentIdsAreNot) {
  const char* names[] = {"sorted", "shuffled", "falling", "shuffled with far numbers", "texts among numbers"};
  for (const Order order : {Order::kSorted, Order::kShuffled, Order::kFalling, Order::kShuffledWithFarNumbers,
                            Order::kTextsAmongNumbers}) {
    for (const std::size_t count : {std::size_t{300}, std::size_t{9'000}, std::size_t{70'000}}) {
      // The graph holds only the import's vertices, or others before it.
      for (const bool whole_graph : {true, false}) {
        SCOPED_TRACE(std::string(names[static_cast<int>(order)]) + ", " + std::to_string(count) +
                     (whole_graph ? "" : ", graph not empty"));
        TraversalGraph g;
        if (!whole_graph) {
          ASSERT_TRUE(g.add_vertex(ShortString("before"), {}, {}).has_value());
        }
        ImportedVertices nodes(g, whole_graph);
        std::map<std::string, ElementRef> added;
        for (const std::string& id : ids_in(order, count, static_cast<std::uint32_t>(count))) {
          const auto ref = g.add_vertex(ShortString(id), {}, {});
          ASSERT_TRUE(ref.has_value());
          nodes.add(id, *ref);
          added.emplace(id, *ref);
          // Absent ids are asked while the vertices come, too.
          if (added.size() % 997 == 0) {
            EXPECT_EQ(nodes.find(std::to_string(count + added.size())), std::nullopt) << added.size();
          }
        }
        std::size_t by_number = 0;
        for (const auto& [id, ref] : added) {
          ASSERT_EQ(nodes.find(id), ref) << id;
          if (const auto n = decimal_id_number(id)) {
            const std::optional<ElementRef> numbered = nodes.find_numbered(*n);
            if (numbered) {
              EXPECT_EQ(*numbered, ref) << id;
              ++by_number;
            }
          }
        }
        // Once all are in, every number up to the count is in the table.
        std::size_t dense = 0;
        for (const auto& [id, ref] : added) {
          const auto n = decimal_id_number(id);
          if (n && *n < count) ++dense;
        }
        EXPECT_EQ(by_number, dense);
        for (const std::string& absent : {std::to_string(count), std::to_string(count + 5), std::string("900000000"),
                                          std::to_string(800'000'001), std::string("v1"), std::string("0007")}) {
          EXPECT_EQ(nodes.find(absent), std::nullopt) << absent;
        }
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::io::internal
