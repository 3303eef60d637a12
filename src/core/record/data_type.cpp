/*
 * Maps data-type codes to names, to their array or element counterparts and to NumPy dtype names.
 * The lookups rest on the numbering of the enumerators: names are found by index, and scalar and
 * array types are paired by a fixed offset of 13, with Int64 handled apart. from_i32 checks the
 * range of a raw code before it becomes a DataType, which the unchecked index in name() relies on.
 */
#include "core/record/data_type.hpp"

#include "core/record/error.hpp"

namespace tessaryl::record {

Result<DataType, RecordError> DataType::from_i32(std::int32_t code) {
  if (code < 0 || code > 30) return Err(RecordError::unknown_data_type(code));
  return DataType(static_cast<Value>(code));
}

std::string_view DataType::name() const {
  static constexpr std::string_view kNames[] = {
      "Bool",        "Char",        "UChar",       "Short",         "UShort",
      "Int",         "UInt",        "Float",       "Double",        "Complex",
      "DComplex",    "String",      "Table",       "ArrayBool",     "ArrayChar",
      "ArrayUChar",  "ArrayShort",  "ArrayUShort", "ArrayInt",      "ArrayUInt",
      "ArrayFloat",  "ArrayDouble", "ArrayComplex", "ArrayDComplex", "ArrayString",
      "Record",      "Other",       "Quantity",    "ArrayQuantity", "Int64",
      "ArrayInt64"};
  // The table needs one entry per code, in code order, since the code is the index.
  return kNames[v_];
}

bool DataType::is_array() const {
  return (v_ >= ArrayBool && v_ <= ArrayString) || v_ == ArrayQuantity || v_ == ArrayInt64;
}

std::optional<DataType> DataType::element_type() const {
  // Codes 13 to 24 repeat the order of scalar codes 0 to 11, so ArrayInt, 18, gives 18 - 13 = 5,
  // Int.
  if (v_ >= ArrayBool && v_ <= ArrayString) return DataType(static_cast<Value>(v_ - ArrayBool));
  if (v_ == ArrayInt64) return DataType(Int64);
  return std::nullopt;
}

std::optional<DataType> DataType::array_type() const {
  // The range must end at String: Table, 12, would give 12 + 13 = 25, which is Record.
  if (v_ >= Bool && v_ <= String) return DataType(static_cast<Value>(v_ + ArrayBool));
  if (v_ == Int64) return DataType(ArrayInt64);
  return std::nullopt;
}

std::int32_t data_type_code(DataType t) { return static_cast<DataType::Value>(t); }

std::optional<std::string_view> data_type_to_np(std::optional<DataType> t) {
  if (!t) return std::nullopt;
  switch (*t) {
    case DataType::Bool: return "bool";
    case DataType::UChar: return "uint8";
    case DataType::Short: return "int16";
    case DataType::UShort: return "uint16";
    case DataType::Int: return "int32";
    case DataType::UInt: return "uint32";
    case DataType::Float: return "float32";
    case DataType::Double: return "float64";
    case DataType::Complex: return "complex64";
    case DataType::DComplex: return "complex128";
    case DataType::Int64: return "int64";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> np_kind_itemsize(std::string_view kind, std::uint64_t itemsize) {
  // Also turns away an empty text, so kind[0] below exists.
  if (kind.size() != 1) return std::nullopt;
  switch (kind[0]) {
    case 'b':
      // The item size is not looked at for this kind.
      return "bool";
    case 'i':
      switch (itemsize) {
        case 1: return "int8";
        case 2: return "int16";
        case 4: return "int32";
        case 8: return "int64";
      }
      break;
    case 'u':
      switch (itemsize) {
        case 1: return "uint8";
        case 2: return "uint16";
        case 4: return "uint32";
        case 8: return "uint64";
      }
      break;
    case 'f':
      if (itemsize == 4) return "float32";
      if (itemsize == 8) return "float64";
      break;
    case 'c':
      // The size covers both parts, so 8 bytes are two 32-bit floats.
      if (itemsize == 8) return "complex64";
      if (itemsize == 16) return "complex128";
      break;
  }
  return std::nullopt;
}

}  // namespace tessaryl::record
