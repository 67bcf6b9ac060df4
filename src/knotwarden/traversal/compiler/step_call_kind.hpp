// StepCallKind: the kinds of recorded step calls, one per script call form
// (has_label with labels and has_label without arguments are two kinds).
//
// KW_STEP_CALL_KINDS is the one list of kinds: each row gives the kind's
// enumerator, the script name of the call that records it and the payload
// shape it carries (an alternative of StepCallPayload, step_call.hpp). The
// enum, the count, the names and the shapes all expand from it, so a kind is
// added by appending one row here and one lowering row in the compiler (or a
// place on its list of kinds still pending); the compiler's tests fail for a
// kind with neither. Rows are only ever appended: the numbering is the order
// of the rows, and code outside this build (recorded call lists) may hold it.
//
// A small header on purpose: it is all that code naming a kind has to include
// (the shape column names types only where step_call.cpp expands it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace knotwarden::traversal::compiler {

// X(enumerator, script name, payload shape)
#define KW_STEP_CALL_KINDS(X) \
  X(kV, "v", NameArgs)                                                      /*   0 */ \
  X(kE, "e", NameArgs)                                                      /*   1 */ \
  X(kCount, "count", NoArgs)                                                /*   2 */ \
  X(kLabel, "label", NoArgs)                                                /*   3 */ \
  X(kLabels, "labels", NoArgs)                                              /*   4 */ \
  X(kId, "id", NoArgs)                                                      /*   5 */ \
  X(kIdentity, "identity", NoArgs)                                          /*   6 */ \
  X(kSack, "sack", NoArgs)                                                  /*   7 */ \
  X(kInferSchema, "infer_schema", NoArgs)                                   /*   8 */ \
  X(kInject, "inject", ValueArgs)                                           /*   9 */ \
  X(kCap, "cap", NameArgs)                                                  /*  10 */ \
  X(kFold, "fold", NoArgs)                                                  /*  11 */ \
  X(kUnfold, "unfold", NoArgs)                                              /*  12 */ \
  X(kGroup, "group", NoArgs)                                                /*  13 */ \
  X(kGroupCount, "group_count", NoArgs)                                     /*  14 */ \
  X(kGroupKey, "group", TextArgs)                                           /*  15 */ \
  X(kGroupCountKey, "group_count", TextArgs)                                /*  16 */ \
  X(kOrder, "order", NoArgs)                                                /*  17 */ \
  X(kBy, "by", ByArgs)                                                      /*  18 */ \
  X(kMax, "max", NoArgs)                                                    /*  19 */ \
  X(kMean, "mean", NoArgs)                                                  /*  20 */ \
  X(kMedian, "median", NoArgs)                                              /*  21 */ \
  X(kMin, "min", NoArgs)                                                    /*  22 */ \
  X(kSum, "sum", NoArgs)                                                    /*  23 */ \
  X(kCountScope, "count", RangeArgs)                                        /*  24 */ \
  X(kSumScope, "sum", RangeArgs)                                            /*  25 */ \
  X(kMinScope, "min", RangeArgs)                                            /*  26 */ \
  X(kMaxScope, "max", RangeArgs)                                            /*  27 */ \
  X(kMeanScope, "mean", RangeArgs)                                          /*  28 */ \
  X(kLimitScope, "limit", RangeArgs)                                        /*  29 */ \
  X(kSkipScope, "skip", RangeArgs)                                          /*  30 */ \
  X(kTailScope, "tail", RangeArgs)                                          /*  31 */ \
  X(kRangeScope, "range", RangeArgs)                                        /*  32 */ \
  X(kOrderScope, "order", RangeArgs)                                        /*  33 */ \
  X(kDedupScope, "dedup", RangeArgs)                                        /*  34 */ \
  X(kToUpperScope, "to_upper", RangeArgs)                                   /*  35 */ \
  X(kToLowerScope, "to_lower", RangeArgs)                                   /*  36 */ \
  X(kTrimScope, "trim", RangeArgs)                                          /*  37 */ \
  X(kLTrimScope, "l_trim", RangeArgs)                                       /*  38 */ \
  X(kRTrimScope, "r_trim", RangeArgs)                                       /*  39 */ \
  X(kLengthScope, "length", RangeArgs)                                      /*  40 */ \
  X(kAsStringScope, "as_string", RangeArgs)                                 /*  41 */ \
  X(kReplace, "replace", TextArgs)                                          /*  42 */ \
  X(kConcatValues, "concat", ValueArgs)                                     /*  43 */ \
  X(kConcatTraversals, "concat", ChildArgs)                                 /*  44 */ \
  X(kFormat, "format", TextArgs)                                            /*  45 */ \
  X(kSplit, "split", TextArgs)                                              /*  46 */ \
  X(kReverse, "reverse", NoArgs)                                            /*  47 */ \
  X(kIndex, "index", NoArgs)                                                /*  48 */ \
  X(kListFunction, "list function", ChildArgs)                              /*  49 */ \
  X(kConjoin, "conjoin", TextArgs)                                          /*  50 */ \
  X(kSubstringScope, "substring", RangeArgs)                                /*  51 */ \
  X(kAndTraversals, "and", ChildArgs)                                       /*  52 */ \
  X(kAndInfix, "and", NoArgs)                                               /*  53 */ \
  X(kOrInfix, "or", NoArgs)                                                 /*  54 */ \
  X(kCoin, "coin", TokenArgs)                                               /*  55 */ \
  X(kFail, "fail", TextArgs)                                                /*  56 */ \
  X(kSample, "sample", RangeArgs)                                           /*  57 */ \
  X(kHasId, "has_id", NameArgs)                                             /*  58 */ \
  X(kHasKey, "has_key", NameArgs)                                           /*  59 */ \
  X(kHasLabel, "has_label", NameArgs)                                       /*  60 */ \
  X(kHasAnyLabel, "has_label", NoArgs)                                      /*  61 */ \
  X(kHasIdP, "has_id", PredicateArgs)                                       /*  62 */ \
  X(kHasKeyP, "has_key", PredicateArgs)                                     /*  63 */ \
  X(kHasLabelP, "has_label", PredicateArgs)                                 /*  64 */ \
  X(kHasP, "has", PredicateArgs)                                            /*  65 */ \
  X(kHasValue, "has_value", ValueArgs)                                      /*  66 */ \
  X(kHasValueList, "has_value", ValueArgs)                                  /*  67 */ \
  X(kHasValueP, "has_value", PredicateArgs)                                 /*  68 */ \
  X(kHas, "has", KeyArgs)                                                   /*  69 */ \
  X(kHasProperty, "has", KeyArgs)                                           /*  70 */ \
  X(kHasNot, "has_not", KeyArgs)                                            /*  71 */ \
  X(kIs, "is", PredicateArgs)                                               /*  72 */ \
  X(kDiscard, "discard", NoArgs)                                            /*  73 */ \
  X(kNot, "not", ChildArgs)                                                 /*  74 */ \
  X(kFilter, "filter", ChildArgs)                                           /*  75 */ \
  X(kOrTraversals, "or", ChildArgs)                                         /*  76 */ \
  X(kAll, "all", PredicateArgs)                                             /*  77 */ \
  X(kAny, "any", PredicateArgs)                                             /*  78 */ \
  X(kNone, "none", PredicateArgs)                                           /*  79 */ \
  X(kDedup, "dedup", NoArgs)                                                /*  80 */ \
  X(kBarrier, "barrier", TokenArgs)                                         /*  81 */ \
  X(kLimit, "limit", RangeArgs)                                             /*  82 */ \
  X(kSkip, "skip", RangeArgs)                                               /*  83 */ \
  X(kTail, "tail", RangeArgs)                                               /*  84 */ \
  X(kRange, "range", RangeArgs)                                             /*  85 */ \
  X(kBoth, "both", NameArgs)                                                /*  86 */ \
  X(kBothE, "both_e", NameArgs)                                             /*  87 */ \
  X(kCoalesce, "coalesce", ChildArgs)                                       /*  88 */ \
  X(kUnion, "union", ChildArgs)                                             /*  89 */ \
  X(kElement, "element", NoArgs)                                            /*  90 */ \
  X(kInE, "in_e", NameArgs)                                                 /*  91 */ \
  X(kInV, "in_v", NoArgs)                                                   /*  92 */ \
  X(kIn, "in", NameArgs)                                                    /*  93 */ \
  X(kOptional, "optional", ChildArgs)                                       /*  94 */ \
  X(kLocal, "local", ChildArgs)                                             /*  95 */ \
  X(kMap, "map", ChildArgs)                                                 /*  96 */ \
  X(kFlatMap, "flat_map", ChildArgs)                                        /*  97 */ \
  X(kSideEffect, "side_effect", ChildArgs)                                  /*  98 */ \
  X(kOutE, "out_e", NameArgs)                                               /*  99 */ \
  X(kOutV, "out_v", NoArgs)                                                 /* 100 */ \
  X(kOut, "out", NameArgs)                                                  /* 101 */ \
  X(kBothV, "both_v", NoArgs)                                               /* 102 */ \
  X(kOtherV, "other_v", NoArgs)                                             /* 103 */ \
  X(kConstant, "constant", ValueArgs)                                       /* 104 */ \
  X(kLength, "length", NoArgs)                                              /* 105 */ \
  X(kLTrim, "l_trim", NoArgs)                                               /* 106 */ \
  X(kMath, "math", TextArgs)                                                /* 107 */ \
  X(kPath, "path", NoArgs)                                                  /* 108 */ \
  X(kSimplePath, "simple_path", NoArgs)                                     /* 109 */ \
  X(kCyclicPath, "cyclic_path", NoArgs)                                     /* 110 */ \
  X(kRTrim, "r_trim", NoArgs)                                               /* 111 */ \
  X(kSelectLabels, "select", NameArgs)                                      /* 112 */ \
  X(kSelectColumn, "select", TokenArgs)                                     /* 113 */ \
  X(kSelectPop, "select", NameArgs)                                         /* 114 */ \
  X(kSelectTraversal, "select", ChildArgs)                                  /* 115 */ \
  X(kSubstring, "substring", RangeArgs)                                     /* 116 */ \
  X(kToLower, "to_lower", NoArgs)                                           /* 117 */ \
  X(kToUpper, "to_upper", NoArgs)                                           /* 118 */ \
  X(kTrim, "trim", NoArgs)                                                  /* 119 */ \
  X(kAsString, "as_string", CastArgs)                                       /* 120 */ \
  X(kAsBool, "as_bool", CastArgs)                                           /* 121 */ \
  X(kAsNumber, "as_number", CastArgs)                                       /* 122 */ \
  X(kCast, "cast", CastArgs)                                                /* 123 */ \
  X(kAs, "as", NameArgs)                                                    /* 124 */ \
  X(kFromLabels, "from", NameArgs)                                          /* 125 */ \
  X(kToLabels, "to", NameArgs)                                              /* 126 */ \
  X(kAddE, "add_e", TextArgs)                                               /* 127 */ \
  X(kAddETraversal, "add_e", ChildArgs)                                     /* 128 */ \
  X(kFromTraversal, "from", ChildArgs)                                      /* 129 */ \
  X(kToTraversal, "to", ChildArgs)                                          /* 130 */ \
  X(kAddV, "add_v", NameArgs)                                               /* 131 */ \
  X(kDrop, "drop", NoArgs)                                                  /* 132 */ \
  X(kRemoveProperty, "remove_property", KeyArgs)                            /* 133 */ \
  X(kAddLabel, "add_label", TextArgs)                                       /* 134 */ \
  X(kDropLabel, "drop_label", TextArgs)                                     /* 135 */ \
  X(kSetLabel, "set_label", TextArgs)                                       /* 136 */ \
  X(kProperty, "property", KeyArgs)                                         /* 137 */ \
  X(kPropertyValueTraversal, "property", ChildArgs)                         /* 138 */ \
  X(kPropertyKeyTraversal, "property", ChildArgs)                           /* 139 */ \
  X(kPropertyTraversals, "property", ChildArgs)                             /* 140 */ \
  X(kAddVTraversal, "add_v", ChildArgs)                                     /* 141 */ \
  X(kPropertyCardinality, "property", KeyArgs)                              /* 142 */ \
  X(kPropertyCardinalityTraversal, "property", ChildArgs)                   /* 143 */ \
  X(kPropertyMap, "property", PropertyMapArgs)                              /* 144 */ \
  X(kPropertyToken, "property", ValueArgs)                                  /* 145 */ \
  X(kMergeV, "merge_v", MergeArgs)                                          /* 146 */ \
  X(kMergeE, "merge_e", MergeArgs)                                          /* 147 */ \
  X(kMergeOption, "option", MergeArgs)                                      /* 148 */ \
  X(kSubgraph, "subgraph", TextArgs)                                        /* 149 */ \
  X(kWith, "with", TokenArgs)                                               /* 150 */ \
  X(kPropertyJson, "property_json", ValueArgs)                              /* 151 */ \
  X(kJsonPath, "json_path", TextArgs)                                       /* 152 */ \
  X(kGlobPath, "glob_path", ChildArgs)                                      /* 153 */ \
  X(kSourceOption, "with_sack/with_side_effect/with_path", SourceOptionArgs)/* 154 */ \
  X(kSackOperator, "sack", TokenArgs)                                       /* 155 */ \
  X(kBarrierNormSack, "barrier", NoArgs)                                    /* 156 */ \
  X(kFoldSeed, "fold", ValueArgs)                                           /* 157 */ \
  X(kValues, "values", KeyArgs)                                             /* 158 */ \
  X(kProject, "project", NameArgs)                                          /* 159 */ \
  X(kElementMap, "element_map", KeyArgs)                                    /* 160 */ \
  X(kProperties, "properties", KeyArgs)                                     /* 161 */ \
  X(kValue, "value", NoArgs)                                                /* 162 */ \
  X(kKey, "key", NoArgs)                                                    /* 163 */ \
  X(kValueMap, "value_map", KeyArgs)                                        /* 164 */ \
  X(kWhereP, "where", PredicateArgs)                                        /* 165 */ \
  X(kWherePLabel, "where", PredicateArgs)                                   /* 166 */ \
  X(kWhereT, "where", ChildArgs)                                            /* 167 */ \
  X(kRepeat, "repeat", ChildArgs)                                           /* 168 */ \
  X(kTimes, "times", RangeArgs)                                             /* 169 */ \
  X(kUntil, "until", ChildArgs)                                             /* 170 */ \
  X(kEmit, "emit", ChildArgs)                                               /* 171 */ \
  X(kLoops, "loops", TextArgs)                                              /* 172 */ \
  X(kChooseIfThenElse, "choose", ChildArgs)                                 /* 173 */ \
  X(kChoose, "choose", ChildArgs)                                           /* 174 */ \
  X(kBranch, "branch", ChildArgs)                                           /* 175 */ \
  X(kOption, "option", OptionArgs)                                          /* 176 */ \
  X(kOptionTraversal, "option", ChildArgs)                                  /* 177 */ \
  X(kAggregate, "aggregate", TextArgs)                                      /* 178 */ \
  X(kStore, "store", TextArgs)                                              /* 179 */ \
  X(kTree, "tree", TextArgs)                                                /* 180 */

// The enumerators have no initializers, so they run without gaps from kV = 0 to kTree = 180, and a
// kind cast to std::size_t is directly its index in the name table and in the payload shape table.
// One byte holds at most 256 kinds; a row past number 255 would not compile. A cast from a stray
// byte can still produce a value no row names. step_call_name checks for that itself, while
// payload_shape_of indexes unchecked, so the StepCall constructor tests the range first and relies
// on && to skip the lookup when that test fails.
enum class StepCallKind : std::uint8_t {
// Keeps the enumerator and drops the other two columns: X(kE, "e", NameArgs) becomes `kE,`, the
// second enumerator, with value 1. Since the shape is discarded unexpanded, NameArgs and the other
// payload types need not be declared here. Enumerators must be unique, but script names may
// repeat: "has_label" stands in the rows of kHasLabel (60), kHasAnyLabel (61) and kHasLabelP (64),
// so a name alone does not lead back to one kind. The helper macro is undefined right after use,
// whereas KW_STEP_CALL_KINDS has to stay defined for the source files that expand it into their
// tables.
#define KW_STEP_CALL_KIND_ENUMERATOR(kind, name, shape) kind,
  KW_STEP_CALL_KINDS(KW_STEP_CALL_KIND_ENUMERATOR)
#undef KW_STEP_CALL_KIND_ENUMERATOR
};

// Each row expands to +1, so the initializer reads 0 +1 +1 ... and comes to 181 for rows 0 to 180;
// the leading 0 gives the sum a start, and the semicolon stands alone because the #undef before it
// needs its own line. As a constant expression it can size the name and shape arrays, which take
// one element per row from the same list and so are filled exactly. It is also the exclusive upper
// bound for a kind: 180 passes the StepCall assertion, 181 does not. Keeping the count outside the
// enum means no enumerator exists that lacks a name and a shape.
inline constexpr std::size_t kStepCallKindCount = 0
#define KW_STEP_CALL_KIND_ONE(kind, name, shape) +1
    KW_STEP_CALL_KINDS(KW_STEP_CALL_KIND_ONE)
#undef KW_STEP_CALL_KIND_ONE
    ;

// The script name of the call that records `kind` ("has_label", "out", ...).
std::string_view step_call_name(StepCallKind kind);

}  // namespace knotwarden::traversal::compiler
