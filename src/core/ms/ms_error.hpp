// MsError: the error of the MeasurementSet schema and of MeasurementSet
// creation. Wraps the description, record and write errors below it and shows
// their messages unchanged. A plain value.
#pragma once

#include <string>
#include <string_view>

#include "core/record/error.hpp"
#include "core/tabledesc/error.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::ms {

class MsError {
 public:
  enum class Kind {
    NoSchema,     // "descriptor for {} could not be read from the vendored schema"
    Description,  // a description could not be built: its own message
    Record,       // a record could not be read: its own message
    Write,        // writing a table failed: the write error's message
    Exists,       // "cannot create {}: the path exists and is not a table (only a table is replaced)"
    FileSystem,   // "{path}: {system text}" of a directory step
    DmInfo,       // a data-manager choice that cannot be applied
  };

  MsError(const tabledesc::TableDescError& e) : kind_(Kind::Description), text_(e.message()) {}
  MsError(const record::RecordError& e) : kind_(Kind::Record), text_(e.message()) {}
  MsError(const table::WriteTableError& e) : kind_(Kind::Write), text_(e.message()) {}

  static MsError no_schema(std::string_view name);
  static MsError exists(std::string_view path);
  static MsError file_system(std::string_view path, std::string_view system_text);
  static MsError dminfo(std::string text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  bool operator==(const MsError&) const = default;

 private:
  MsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tessaryl::ms
