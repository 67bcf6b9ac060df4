// Token enumerations that error records and messages name: the traversal
// dialect's tokens (Cardinality, Merge, Column, Barrier, Direction, Operator,
// ...), the element and traverser-value kinds, schema modes and definition
// kinds. They sit in base, below the error area, so that a record can carry
// them without the error area depending on the value model or the graph.
// Vocabulary that no error names lives with the area that owns it.
//
// Every enum here is one byte and its declaration order is its numbering:
// the numbers are stored, hashed and used to index name tables, so values are
// only ever appended. Display texts live with the areas that print them.
#pragma once

#include <cstdint>

namespace knotwarden {

enum class Cardinality : std::uint8_t { kSingle, kList, kSet };

enum class Merge : std::uint8_t { kOnCreate, kOnMatch, kOutV, kInV };

enum class Column : std::uint8_t { kKeys, kValues };

enum class Barrier : std::uint8_t { kNormSack };

enum class Direction : std::uint8_t { kOut, kIn, kBoth };

enum class Operator : std::uint8_t {
  kSum,
  kMinus,
  kMult,
  kDiv,
  kMax,
  kMin,
  kAssign,
  kAnd,
  kOr,
  kAddAll,
  kSumLong,
};

enum class Scope : std::uint8_t { kGlobal, kLocal };

enum class Pop : std::uint8_t { kFirst, kLast, kAll, kMixed };

enum class Order : std::uint8_t { kAsc, kDesc, kShuffle };

enum class WithOptions : std::uint8_t {
  kTokens,
  kNone,
  kIds,
  kLabels,
  kKeys,
  kValues,
  kAll,
  kIndexer,
  kList,
  kMap,
};

// The two kinds of graph element.
enum class ElementKind : std::uint8_t { kVertex, kEdge };

// The kinds of a traverser value, in the order of its alternatives.
enum class TraverserValueKind : std::uint8_t {
  kComputed,
  kVertexProperty,
  kVertex,
  kEdge,
  kEdgeProperty,
  kPathProperty,
  kPath,
  kRecord,
  kObject,
  kEntry,
  kArray,
  kSchema,
  kGraph,
};

// Schema enforcement. The number is hashed with the schema and stored with
// it: none, open, closed are 0, 1, 2 and never change.
enum class SchemaMode : std::uint8_t { kNone = 0, kOpen = 1, kClosed = 2 };

// Kinds of catalogue definitions. Stored as a number; numbers outside the
// named ones can arrive from files and are carried as they are.
enum class DefinitionKind : std::uint8_t {
  kQuery = 1,
  kPropertyIndex = 2,
  kCompression = 3,
};

}  // namespace knotwarden
