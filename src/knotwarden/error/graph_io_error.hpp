// GraphIoError: failures of reading or writing graph files (GraphML,
// GraphSON, packed snapshots). Carried inside TraverserError's Io kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/error/boxed.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

// Holds exactly one failure at a time as an alternative of a variant. Lower-level errors are kept
// whole inside it, so a caller can follow a file failure down to its cause.
class GraphIoError final : public ErrorCause {
 public:
  struct FileRead {
    std::string path;
    OsError source;
  };
  struct XmlParse {
    std::uint64_t position = 0;
    std::string message;
  };
  struct FileWrite {
    std::string path;
    OsError source;
  };
  struct GraphSONParse {
    std::uint64_t line = 0;
    std::string message;
  };
  struct UnsupportedGraphSON {
    std::uint64_t line = 0;
    std::string reason;
  };
  struct InputTooLarge {
    std::uint64_t line = 0;
    std::uint64_t limit = 0;  // bytes
  };
  struct UnsupportedFormat {
    std::string path;
  };
  struct JsonParse {
    CausePtr error;  // the JSON reader's error
  };
  // The message joins path and cause, as in "Snapshot 'g.kpack': Corrupt manifest at byte 8: bad
  // crc".
  struct Snapshot {
    std::string path;
    Boxed<PersistError> source;
  };
  struct MissingAttribute {
    std::string element;
    std::string attribute;
  };
  // With k, attr.type, x and int the message reads: Invalid attribute 'attr.type' value 'x' for
  // key 'k' (expected 'int').
  struct InvalidAttributeValue {
    std::string key;
    std::string attribute;
    std::string value;
    std::string expected_type;
  };
  struct NonFiniteFloat {
    std::string key;
    std::string value;
  };
  struct AmbiguousContainerImport {
    std::string key;
    std::string declared;
  };
  struct InvalidJsonValue {
    std::string key;
    std::string declared;
    std::string reason;
  };
  // Graph nests GraphError directly.

  // Alternatives in tag order.
  using Variant =
      std::variant<FileRead, XmlParse, FileWrite, GraphSONParse, UnsupportedGraphSON,
                   InputTooLarge, UnsupportedFormat, JsonParse, Snapshot, MissingAttribute,
                   InvalidAttributeValue, NonFiniteFloat, AmbiguousContainerImport,
                   InvalidJsonValue, GraphError>;

  KW_ERROR_RECORD_MEMBERS(GraphIoError)
  ~GraphIoError() override;

  std::string message() const override;
  const ErrorCause* source() const override;
  // Copies the record through its copy constructor into a new object that the caller owns.
  std::unique_ptr<ErrorCause> clone_cause() const override;

 private:
  // Assignment destroys the held alternative and then move-constructs the new one in its place. An
  // alternative whose move could throw would leave nothing valid here, so error_records.cpp
  // rejects it at compile time.
  Variant v_;
};

}  // namespace knotwarden::error
