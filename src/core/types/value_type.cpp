/*
 * Turns type names into value types and back. A lookup folds the given name to upper case in a
 * small stack buffer and scans one constant table, where several spellings may lead to the same
 * type. The reverse direction and the mapping to stored data types work from the enum value alone,
 * so a new enumerator needs an entry in each of them.
 */
#include "core/types/value_type.hpp"

#include <array>

namespace tessaryl::types {
namespace {

struct NameEntry {
  std::string_view name;  // upper case
  ValueType::Value type;
};

// Names must be in upper case and no longer than kMaxNameLength, or the lookup can never reach
// them; USMALLINT fills all nine characters.
constexpr NameEntry kNames[] = {
    {"BOOL", ValueType::Bool},        {"BOOLEAN", ValueType::Bool},
    {"BYTE", ValueType::UChar},       {"UCHAR", ValueType::UChar},
    {"SHORT", ValueType::Short},      {"SMALLINT", ValueType::Short},
    {"USHORT", ValueType::UShort},    {"USMALLINT", ValueType::UShort},
    {"INT", ValueType::Int},          {"INTEGER", ValueType::Int},
    {"UINT", ValueType::UInt},        {"UINTEGER", ValueType::UInt},
    {"INT64", ValueType::Int64},      {"FLOAT", ValueType::Float},
    {"DOUBLE", ValueType::Double},    {"COMPLEX", ValueType::Complex},
    {"FCOMPLEX", ValueType::Complex}, {"DCOMPLEX", ValueType::DComplex},
    {"STRING", ValueType::String},    {"RECORD", ValueType::Record},
};

// The longest accepted name; anything longer cannot match.
constexpr std::size_t kMaxNameLength = 9;

}  // namespace

Result<ValueType, std::string> ValueType::from_type_name(std::string_view name) {
  if (name.size() <= kMaxNameLength) {
    std::array<char, kMaxNameLength> buf{};
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // The view covers just the characters given, so the zeros filling the rest of the buffer take
    // no part in the comparison.
    const std::string_view upper(buf.data(), name.size());
    for (const NameEntry& e : kNames)
      if (e.name == upper) return ValueType(e.type);
  }
  return Err(std::string(name));
}

std::string_view ValueType::name() const {
  // Indexed by the enum value, so the order must stay that of ValueType::Value: Bool is 0, Record
  // is 12.
  static constexpr std::string_view kVariantNames[] = {
      "Bool",  "UChar",  "Short",   "UShort",   "Int",    "UInt",  "Int64",
      "Float", "Double", "Complex", "DComplex", "String", "Record"};
  return kVariantNames[v_];
}

record::DataType ValueType::data_type() const {
  using record::DataType;
  switch (v_) {
    case Bool:
      return DataType::Bool;
    case UChar:
      return DataType::UChar;
    case Short:
      return DataType::Short;
    case UShort:
      return DataType::UShort;
    case Int:
      return DataType::Int;
    case UInt:
      return DataType::UInt;
    case Int64:
      return DataType::Int64;
    case Float:
      return DataType::Float;
    case Double:
      return DataType::Double;
    case Complex:
      return DataType::Complex;
    case DComplex:
      return DataType::DComplex;
    case String:
      return DataType::String;
    case Record:
      return DataType::Record;
  }
  // Reached only if v_ holds a number outside the enumerators.
  return DataType::Other;
}

}  // namespace tessaryl::types
