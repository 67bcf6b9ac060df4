// Field-level builders of help texts, shared between the files of
// src/knotwarden/error/help: each takes the fields of one error variant as
// plain texts and numbers, so the family dispatchers stay thin and the texts
// can be tested without building whole error records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error::internal {

// ---- Traversal kinds ----

std::string query_execution_help(std::string_view query, std::string_view reason);
std::string_view not_implemented_help();
std::string_view path_arena_exhausted_help();
std::string_view sack_arena_exhausted_help();
std::string_view cancelled_help();
std::string_view repeat_inject_help();
std::string_view other_v_without_origin_help();
std::string_view invalid_range_help();
std::string_view fail_help();
std::string bulk_overflow_help(std::string_view step);
std::string bulk_expansion_help(std::string_view step, uint64_t requested, uint64_t limit);
std::string locked_option_help(std::string_view key);
std::string option_without_branch_help(std::string_view modulator);
std::string unknown_loop_name_help(std::string_view name, std::span<const std::string> active);
std::string source_step_in_child_help(std::string_view step);
std::string_view unsupported_cardinality_help(std::string_view step, bool on_edge);
std::string_view token_property_outside_add_help(std::string_view token);
std::string merge_override_help(std::string_view step, std::string_view key);
bool is_saved_query_refusal(std::string_view reason);
std::string_view saved_query_denied_help();
std::string invalid_merge_map_help(std::string_view step, std::string_view reason);
std::string merge_vertex_unresolved_help(bool direction_in, std::string_view reason);
// `steps` is used by the glob_path.max_depth text only.
std::string invalid_option_help(std::string_view key, const StepTexts& steps);

// `action` is the name of the request's action kind ("Read" .. "Custom"),
// `resource` the name of its resource kind ("Data" .. "Custom"), `request`
// the request's text form.
std::string access_denied_help_text(std::string_view step, std::string_view request, std::string_view action,
                                    std::string_view resource);

// ---- math() ----

// The failure classes of a math() equation, in the order of the error model.
enum class MathErrorTag {
  kSyntax,
  kUnknownFunction,
  kUnknownVariable,
  kBadPath,
  kNotANumber,
  kNull,
  kDivisionByZero,
  kInternal,
};
// `subject` is the failing name (functions, variables) or path (paths,
// values); `actual` the value kind name of a value that is not a number.
std::string math_help_text(std::string_view expr, MathErrorTag tag, std::string_view subject,
                           std::string_view actual, const StepTexts& steps);

// ---- Scripts ----

std::string_view argument_mismatch_help(std::string_view step, std::string_view actual);
std::string_view script_eval_help();
std::string_view unsupported_step_help();
std::string_view invalid_script_parameter_help();
std::string returned_closure_help(std::string_view location);
std::string query_not_at_start_help(std::string_view name);
std::string query_depth_exceeded_help(uint64_t limit);
std::string unknown_query_argument_help(std::string_view query, std::span<const std::string> parameters);
std::string missing_query_argument_help(std::string_view query, std::string_view parameter);
std::string invalid_query_argument_help(std::string_view query, std::string_view parameter);
std::string invalid_query_body_help(std::string_view query);
std::string_view query_returned_write_help();

// ---- Definitions and schemas ----

std::string invalid_name_help(std::string_view kind);
std::string invalid_folder_help();
std::string invalid_field_help(std::string_view field);
std::string invalid_definition_parameter_help();
std::string_view too_many_definitions_help();
std::string definition_not_found_help();
std::string definition_conflict_help(std::string_view existing);
std::string_view malformed_definition_help();

std::string unknown_label_help(bool edge, std::span<const std::string> allowed);
std::string invalid_edge_topology_help(std::span<const std::string> allowed);
std::string undeclared_property_help(std::string_view property_name);
std::string missing_required_property_help(std::string_view property_name);
std::string required_property_removal_help(std::string_view element_type, std::string_view label,
                                           std::string_view property_name);
std::string type_mismatch_help(std::string_view property_name, std::string_view expected_type,
                               std::string_view actual_type);
std::string coercion_failed_help(std::string_view property_name, std::string_view declared_type);
std::string constraint_violation_help(std::string_view constraint_rule);
std::string invalid_pattern_help();
std::string existing_data_violates_schema_help(bool has_unlabeled_group);
std::string invalid_schema_help(std::string_view hint);

// ---- Graph, persistence and graph files ----

// The refusals of writing through a JSON path, in the error model's order.
enum class PropertyPathFault : uint8_t {
  kFirstSegmentNotName,
  kKeyOnNonObject,
  kIndexOnNonArray,
  kIndexOutOfRange,
  kMissingArray,
  kCardinalityWithPath,
};

std::string_view vertex_not_found_help();
std::string_view edge_not_found_help();
std::string_view vertex_id_unique_help();
std::string_view edge_id_unique_help();
std::string element_removed_help(bool edge);
std::string_view invalid_element_state_help();
std::string_view invalid_label_help();
std::string invalid_property_value_help(std::string_view kind, std::string_view property_name);
std::string invalid_property_path_help(PropertyPathFault fault, std::string_view path);
// `hook_help` is the help of the hook's own error when it has one.
std::string commit_rejected_help(std::string_view hook, const std::optional<std::string>& hook_help);
std::string mark_unavailable_help();
std::string_view mark_rejected_help();
std::string unsupported_operation_help(std::string_view operation);
std::string_view sequence_overflow_help(std::string_view sequence);
std::string_view invalid_change_set_help();
std::string_view damaged_text_help();
std::string graph_memory_limit_help(std::string_view operation, std::string_view limit,
                                    std::optional<uint64_t> max, std::optional<uint64_t> observed);

// The variants of the persistence error, in their order.
enum class PersistVariant : uint8_t {
  kIo,
  kCorrupt,
  kUnsupportedVersion,
  kMemoryBudget,
  kLineageMismatch,
  kGap,
  kTargetNotReached,
  kEncode,
  kCommitTooLarge,
  kPoisoned,
  kLocked,
  kNotAStore,
  kDirectoryNotEmpty,
  kOlderFormat,
  kStore,
  kMaintenance,
  kReadOnly,
  kIsBackup,
  kBackupRefused,
  kBackupDamaged,
  kDamageFound,
  kGraph,
};
// The fixed-text variants; `path` fills the texts that name the store's path
// (empty for variants without one). Store, BackupDamaged and Graph are built
// by the functions below and the graph help.
std::string persist_help_text(PersistVariant variant, std::string_view path);
std::string backup_damaged_help(bool store_side, std::string_view store, std::string_view backup,
                                bool from_memory);
// `cause` is the position of the store cause in its list (0 .. 20).
std::string_view store_cause_help(size_t cause);

// The variants of the graph-file error, in their order.
enum class ImportVariant : uint8_t {
  kFileRead,
  kXmlParse,
  kFileWrite,
  kGraphSONParse,
  kUnsupportedGraphSON,
  kInputTooLarge,
  kUnsupportedFormat,
  kJsonParse,
  kSnapshot,
  kMissingAttribute,
  kInvalidAttributeValue,
  kNonFiniteFloat,
  kAmbiguousContainerImport,
  kInvalidJsonValue,
  kGraph,
};
// The variants with a text of their own; `key` fills the property key of
// the texts that name one. Snapshot and Graph hand over to nested errors.
std::string import_help_text(ImportVariant variant, std::string_view key);

}  // namespace knotwarden::error::internal
