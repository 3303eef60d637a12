/*
 * Maps element and value kinds to names, data types and storage, and keeps a keyword record's
 * description in step with its values. Both kinds are the index of a variant's active alternative,
 * so enum order, variant order and the name tables must agree. Record operations go through one
 * search by name that gives an index into the two parallel lists, and they allow for one list
 * being longer than the other.
 */
#include "core/record/value.hpp"

#include <algorithm>

namespace tessaryl::record {

std::string_view array_kind_name(ArrayKind k) {
  static constexpr std::string_view kNames[] = {"Bool",  "UChar", "Short",  "UShort",
                                                "Int",   "UInt",  "Int64",  "Float",
                                                "Double", "Complex", "DComplex", "String"};
  // Indexed by the enum's number, so the table must keep the enum's order: Int is 4 and gives the
  // fifth name.
  return kNames[static_cast<int>(k)];
}

std::string_view value_kind_name(ValueKind k) {
  static constexpr std::string_view kNames[] = {
      "Bool",    "UChar",    "Short",  "UShort", "Int",   "UInt",  "Int64", "Float",
      "Double",  "Complex",  "DComplex", "String", "Record", "Table", "Array"};
  return kNames[static_cast<int>(k)];
}

DataType array_data_type(ArrayKind k) {
  switch (k) {
    case ArrayKind::Bool: return DataType::ArrayBool;
    case ArrayKind::UChar: return DataType::ArrayUChar;
    case ArrayKind::Short: return DataType::ArrayShort;
    case ArrayKind::UShort: return DataType::ArrayUShort;
    case ArrayKind::Int: return DataType::ArrayInt;
    case ArrayKind::UInt: return DataType::ArrayUInt;
    case ArrayKind::Int64: return DataType::ArrayInt64;
    case ArrayKind::Float: return DataType::ArrayFloat;
    case ArrayKind::Double: return DataType::ArrayDouble;
    case ArrayKind::Complex: return DataType::ArrayComplex;
    case ArrayKind::DComplex: return DataType::ArrayDComplex;
    case ArrayKind::String: return DataType::ArrayString;
  }
  // Each enumerator returns above; only a number outside the enum gets here.
  return DataType::ArrayDouble;
}

DataType RecordValue::data_type() const {
  switch (kind()) {
    case ValueKind::Bool: return DataType::Bool;
    case ValueKind::UChar: return DataType::UChar;
    case ValueKind::Short: return DataType::Short;
    case ValueKind::UShort: return DataType::UShort;
    case ValueKind::Int: return DataType::Int;
    case ValueKind::UInt: return DataType::UInt;
    case ValueKind::Int64: return DataType::Int64;
    case ValueKind::Float: return DataType::Float;
    case ValueKind::Double: return DataType::Double;
    case ValueKind::Complex: return DataType::Complex;
    case ValueKind::DComplex: return DataType::DComplex;
    case ValueKind::String: return DataType::String;
    case ValueKind::Record: return DataType::Record;
    case ValueKind::Table: return DataType::Table;
    // array() cannot be null under this case. An array without elements still has a kind, so an
    // empty Float list gives ArrayFloat.
    case ValueKind::Array: return array_data_type(array()->data.kind());
  }
  // Reached when the kind is no enumerator, as for a variant left valueless by an exception.
  return DataType::Other;
}

ArrayData ArrayData::empty(ArrayKind k) {
  // Starts as a Bool list, the variant's first alternative; the assignment below selects the one
  // for `k`.
  ArrayData d;
  switch (k) {
    case ArrayKind::Bool: d.items = std::vector<bool>{}; break;
    case ArrayKind::UChar: d.items = std::vector<std::uint8_t>{}; break;
    case ArrayKind::Short: d.items = std::vector<std::int16_t>{}; break;
    case ArrayKind::UShort: d.items = std::vector<std::uint16_t>{}; break;
    case ArrayKind::Int: d.items = std::vector<std::int32_t>{}; break;
    case ArrayKind::UInt: d.items = std::vector<std::uint32_t>{}; break;
    case ArrayKind::Int64: d.items = std::vector<std::int64_t>{}; break;
    case ArrayKind::Float: d.items = std::vector<float>{}; break;
    case ArrayKind::Double: d.items = std::vector<double>{}; break;
    case ArrayKind::Complex: d.items = std::vector<Complex>{}; break;
    case ArrayKind::DComplex: d.items = std::vector<DComplex>{}; break;
    case ArrayKind::String: d.items = std::vector<std::string>{}; break;
  }
  return d;
}

std::uint64_t element_size(ArrayKind k) {
  // The empty list is visited only for its static element type: Int64 gives 8, DComplex 16.
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return 0;
        } else {
          return sizeof(T);
        }
      },
      ArrayData::empty(k).items);
}

// The shape plays no part: a 2 by 3 Int array gives six Int values in one flat list.
std::vector<RecordValue> ArrayValue::elements() const {
  std::vector<RecordValue> out;
  std::visit(
      [&](const auto& v) {
        out.reserve(v.size());
        for (const auto& e : v) {
          using E = std::decay_t<decltype(e)>;
          // Iterating a vector<bool> may yield a proxy instead of a bool; the cast makes sure a
          // Bool value is stored.
          if constexpr (std::is_same_v<E, std::vector<bool>::const_reference> ||
                        std::is_same_v<E, bool>)
            out.emplace_back(static_cast<bool>(e));
          else
            out.emplace_back(e);
        }
      },
      data.items);
  return out;
}

namespace {

// Linear scan returning the first match, or -1 when absent; the signed result leaves room for that
// marker.
std::ptrdiff_t find_field(const RecordDesc& desc, std::string_view name) {
  auto it = std::find_if(desc.fields.begin(), desc.fields.end(),
                         [&](const RecordDescField& f) { return f.name == name; });
  return it == desc.fields.end() ? -1 : it - desc.fields.begin();
}

}  // namespace

const RecordValue* TableRecord::get(std::string_view name) const {
  const auto i = find_field(desc, name);
  if (i < 0 || static_cast<std::size_t>(i) >= values.size()) return nullptr;
  return &values[i];
}

// Assigning through the pointer leaves the field's data_type unchanged; set() updates both.
// Appending or removing fields can invalidate the pointer.
RecordValue* TableRecord::get(std::string_view name) {
  const auto i = find_field(desc, name);
  if (i < 0 || static_cast<std::size_t>(i) >= values.size()) return nullptr;
  return &values[i];
}

void TableRecord::set(std::string_view name, RecordValue value) {
  // Type and nested description are taken from `value` before it is moved into the list.
  const DataType type = value.data_type();
  const TableRecord* nested = value.record();
  const auto i = find_field(desc, name);
  if (i >= 0) {
    RecordDescField& f = desc.fields[i];
    f.data_type = type;
    if (nested) f.sub_desc = Shared<RecordDesc>(nested->desc);
    // A description longer than its values gets the missing values filled
    // with placeholders up to this field, so the lists stay parallel.
    if (static_cast<std::size_t>(i) >= values.size()) values.resize(i + 1);
    values[i] = std::move(value);
    return;
  }
  RecordDescField f;
  f.name = std::string(name);
  f.data_type = type;
  if (nested) f.sub_desc = Shared<RecordDesc>(nested->desc);
  // Surplus values go first, or the new one would land past its field: with 2 fields and 3 values,
  // the third is dropped and the new value takes index 2.
  if (values.size() > desc.fields.size()) values.resize(desc.fields.size());
  desc.fields.push_back(std::move(f));
  // Keep the new value at the new field's position.
  if (values.size() < desc.fields.size() - 1) values.resize(desc.fields.size() - 1);
  values.push_back(std::move(value));
}

void TableRecord::remove(std::string_view name) {
  const auto i = find_field(desc, name);
  if (i < 0) return;
  desc.fields.erase(desc.fields.begin() + i);
  // Erasing the same index in both lists keeps later fields paired with their values; a field
  // without a value has only its description to erase.
  if (static_cast<std::size_t>(i) < values.size()) values.erase(values.begin() + i);
}

// The shorter list decides: 3 fields with 2 values count as 2.
std::size_t TableRecord::size() const { return std::min(desc.fields.size(), values.size()); }

// Field order and comments count, as does record_type. A NaN value makes a record unequal even to
// its own copy.
bool TableRecord::operator==(const TableRecord& o) const {
  return desc == o.desc && record_type == o.record_type && values == o.values;
}

}  // namespace tessaryl::record
