// The built-in MeasurementSet schema (definition version 2.0): the main table
// "MS" and its 17 subtables, each in a required flavour (the columns every
// such table must have) and a complete one (those followed by the optional
// columns). The descriptions are generated from one constant column table on
// every lookup; the caller owns what it gets. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/result.hpp"
#include "core/ms/ms_error.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ms {

enum class Flavour : std::uint8_t { Required = 0, Complete = 1 };

// The 18 table names in schema order (MS is the main table).
std::span<const std::string_view> schema_table_names();

// The twelve subtables a new MeasurementSet gets, in keyword order.
std::span<const std::string_view> default_subtable_names();

// The descriptor record of a table: one member per column (its dict:
// "valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen",
// "comment", for arrays "ndim", "shape" when fixed, "_c_order", then
// "keywords"), then "_define_hypercolumn_", "_keywords_" (MS_VERSION 2.0 for
// MS) and "_private_keywords_". The name is matched exactly (letter case
// counts); an unknown name is the NoSchema error.
Result<record::TableRecord, MsError> schema_desc_record(std::string_view name, Flavour flavour);

// The same as a table description.
Result<tabledesc::TableDesc, MsError> schema_desc(std::string_view name, Flavour flavour);

// The name rule of the MeasurementSet functions: no name, or "main" in any
// mix of ASCII letter case, is "MS"; any other name stands for itself.
std::string_view ms_table_name(std::optional<std::string_view> name);

// schema_desc in the required flavour after the name rule.
Result<tabledesc::TableDesc, MsError> required_ms_desc(
    std::optional<std::string_view> name = std::nullopt);

}  // namespace tessaryl::ms
