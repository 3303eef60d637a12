// The JSON text form of records and values: descriptor dicts, record cells
// and record values shown to callers. The writer puts no blanks between
// tokens except inside complex pairs; the parser infers value types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/error.hpp"
#include "core/base/result.hpp"
#include "core/record/value.hpp"

namespace tessaryl::record {

// Table values are written as their stored name without a directory, and as
// "Table: " plus the name resolved against the directory with one.
std::string to_json_string_ctx(const RecordValue& v,
                               const std::filesystem::path* table_dir = nullptr);
std::string to_json_string_ctx(const TableRecord& r,
                               const std::filesystem::path* table_dir = nullptr);

// `s` as a quoted JSON string.
std::string json_string(std::string_view s);

// Parses one JSON object into a record (record type 0). Failures are
// RecordError messages.
Result<TableRecord, RecordError> parse_json_record(std::string_view text);

}  // namespace tessaryl::record
