/*
 * Turns descriptor dicts into table and column descriptions. JSON text is parsed to a record first
 * and then takes the same path as a dict given as a record. Fields become columns in dict order,
 * apart from three reserved keys. A column value that is no record, or one without a usable
 * valueType, ends the build with its error, while other keys fall back to defaults.
 */
#include "core/tabledesc/desc_dict.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/record/debug.hpp"
#include "core/record/json.hpp"
#include "core/tabledesc/stored_manager.hpp"
#include "core/types/value_type.hpp"

namespace tessaryl::tabledesc {

using record::DataType;
using record::RecordValue;
using record::TableRecord;

namespace {

// A string field's text when present, non-empty and a string; else `fallback`.
std::string nonempty_string_or(const TableRecord& d, std::string_view key,
                               std::string_view fallback) {
  const RecordValue* v = d.get(key);
  const std::string* s = v ? v->string() : nullptr;
  return std::string(s && !s->empty() ? *s : fallback);
}

// An Int, or an Int64 cut to its low 32 bits; else `fallback`.
std::int32_t int_or(const TableRecord& d, std::string_view key, std::int32_t fallback) {
  const RecordValue* v = d.get(key);
  if (!v) return fallback;
  if (const auto* i = v->get_if<std::int32_t>()) return *i;
  // The cast through uint32 keeps the low bits: 4294967297 becomes 1, and 2147483648 becomes
  // -2147483648.
  if (const auto* l = v->get_if<std::int64_t>())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*l));
  return fallback;
}

// The "shape" key: an array, or a record holding one as "array". Int and
// Int64 elements keep their values, other kinds count as 0. Reversed into
// file order.
std::optional<std::vector<std::int64_t>> dict_shape(const TableRecord& d) {
  const RecordValue* v = d.get("shape");
  if (!v) return std::nullopt;
  const record::ArrayValue* a = v->array();
  // The record form replaces whatever array() gave above, so the shape then comes from its "array"
  // key alone.
  if (const TableRecord* r = v->record()) {
    const RecordValue* inner = r->get("array");
    a = inner ? inner->array() : nullptr;
  }
  // A shape that is no array counts as not given. An empty array is different: it yields a shape
  // that is present but empty, which set_dm_type tells apart.
  if (!a) return std::nullopt;
  std::vector<std::int64_t> shape;
  if (const auto* i = std::get_if<std::vector<std::int32_t>>(&a->data.items))
    shape.assign(i->begin(), i->end());
  else if (const auto* l = std::get_if<std::vector<std::int64_t>>(&a->data.items))
    shape.assign(l->begin(), l->end());
  else
    shape.assign(a->data.size(), 0);
  // A dict shape of [3, 4] becomes {4, 3}.
  std::reverse(shape.begin(), shape.end());
  return shape;
}

// The default of a scalar column built from a dict.
RecordValue zero_value(DataType t) {
  switch (t) {
    case DataType::UChar:
      return std::uint8_t{0};
    case DataType::Short:
      return std::int16_t{0};
    case DataType::UShort:
      return std::uint16_t{0};
    case DataType::Int:
      return std::int32_t{0};
    case DataType::UInt:
      return std::uint32_t{0};
    case DataType::Int64:
      return std::int64_t{0};
    case DataType::Float:
      return 0.0f;
    case DataType::Double:
      return 0.0;
    case DataType::Complex:
      return record::Complex(0, 0);
    case DataType::DComplex:
      return record::DComplex(0, 0);
    case DataType::String:
      return std::string();
    // Bool takes this path. Record does not get here, because the caller picks the record kind
    // before it asks for a default.
    default:
      return false;
  }
}


}  // namespace

Result<ColumnDesc, TableDescError> column_from_desc_dict(std::string_view name,
                                                         const RecordValue& dict) {
  const TableRecord* d = dict.record();
  if (!d)
    return Err(TableDescError::desc_dict(
        fmt::format("column {}: expected a desc dict, got {}", name, record::message_string(dict))));
  const RecordValue* vt = d->get("valueType");
  if (!vt || !vt->string())
    return Err(TableDescError::desc_dict(
        fmt::format("column {}: missing string valueType ({})", name, record::message_string(vt))));
  auto value_type = types::ValueType::from_type_name(*vt->string());
  if (!value_type)
    return Err(TableDescError::desc_dict(
        fmt::format("column {}: bad valueType {}", name, value_type.error())));

  ColumnDesc c;
  c.name = std::string(name);
  c.data_type = value_type->data_type();
  const RecordValue* comment = d->get("comment");
  if (comment && comment->string()) c.comment = *comment->string();
  // The shape must be set before the manager: set_dm_type looks at it, and would replace
  // TiledShapeStMan by the default manager while the shape is still absent.
  c.shape = dict_shape(*d);
  set_dm_type(c, nonempty_string_or(*d, "dataManagerType", kDefaultDataManager));
  // Without a group in the dict this is the default manager's name, even when dm_type names
  // another manager.
  c.dm_group = nonempty_string_or(*d, "dataManagerGroup", kDefaultDataManager);
  c.option = int_or(*d, "option", 0);
  c.maxlen = int_or(*d, "maxlen", 0);
  c.ndim = int_or(*d, "ndim", -1);
  if (const RecordValue* kw = d->get("keywords"); kw && kw->record()) c.keywords = *kw->record();

  // The Record type wins over everything else. Otherwise the mere presence of "ndim" makes an
  // array column, whatever its value: a mistyped one still gives an array, with ndim -1. A dict
  // with a "shape" but no "ndim" gives a scalar column that keeps the shape in its description.
  if (c.data_type == DataType::Record)
    c.kind = ColumnKind::record();
  else if (d->get("ndim"))
    c.kind = ColumnKind::array();
  else
    c.kind = ColumnKind::scalar(zero_value(c.data_type));
  return c;
}

Result<TableDesc, TableDescError> TableDesc::from_desc_json(std::string_view text) {
  TRY_ASSIGN(TableRecord dict, record::parse_json_record(text));
  return from_desc_record(std::move(dict));
}

Result<TableDesc, TableDescError> TableDesc::from_desc_record(TableRecord dict) {
  TableDesc desc;
  // Names and values are parallel lists, paired by index only as far as the shorter one reaches.
  const std::size_t n = std::min(dict.desc.fields.size(), dict.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = dict.desc.fields[i].name;
    RecordValue& value = dict.values[i];
    if (key == "_keywords_") {
      // The dict is owned here, so the keywords are moved out instead of copied. An entry that is
      // no record is passed over without an error.
      if (TableRecord* r = value.record()) desc.keywords = std::move(*r);
    } else if (key == "_private_keywords_") {
      if (TableRecord* r = value.record()) desc.private_keywords = std::move(*r);
    } else if (key != "_define_hypercolumn_") {
      // Names are not compared with earlier ones, so a repeated key gives two columns.
      TRY_ASSIGN(ColumnDesc c, column_from_desc_dict(key, value));
      desc.columns.push_back(std::move(c));
    }
  }
  return desc;
}

}  // namespace tessaryl::tabledesc
