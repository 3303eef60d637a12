// The value model: one keyword or cell value (RecordValue), n-dimensional
// arrays (ArrayValue over a flat ArrayData), and the ordered keyword record
// (TableRecord) with its description (RecordDesc). All types are values:
// copies are deep, a record owns everything nested in it. Not synchronised.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/box.hpp"
#include "core/base/shared.hpp"
#include "core/record/data_type.hpp"

namespace tessaryl::record {

using Complex = std::complex<float>;
using DComplex = std::complex<double>;

class RecordValue;
struct RecordDesc;

// One field of a record description.
struct RecordDescField {
  std::string name;
  DataType data_type = DataType::Bool;
  std::optional<Shared<RecordDesc>> sub_desc;        // Record fields
  std::optional<std::vector<std::int64_t>> shape; // array fields, stream order
  std::optional<std::string> table_desc_name;     // Table fields
  std::string comment;

  bool operator==(const RecordDescField&) const = default;
};

struct RecordDesc {
  std::vector<RecordDescField> fields;
  bool operator==(const RecordDesc&) const = default;
};

// Element kinds of ArrayData; the numbers equal the RecordValue variants of
// the same names.
enum class ArrayKind {
  Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String
};
std::string_view array_kind_name(ArrayKind k);

// A flat list of elements of one kind, in storage order.
struct ArrayData {
  using Storage =
      std::variant<std::vector<bool>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                   std::vector<std::uint16_t>, std::vector<std::int32_t>,
                   std::vector<std::uint32_t>, std::vector<std::int64_t>, std::vector<float>,
                   std::vector<double>, std::vector<Complex>, std::vector<DComplex>,
                   std::vector<std::string>>;
  Storage items;

  ArrayData() = default;
  template <class T>
  ArrayData(std::vector<T> v) : items(std::move(v)) {}

  ArrayKind kind() const { return static_cast<ArrayKind>(items.index()); }
  std::size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, items);
  }
  template <class T>
  const std::vector<T>& as() const { return std::get<std::vector<T>>(items); }
  template <class T>
  std::vector<T>& as() { return std::get<std::vector<T>>(items); }

  // An empty list of the given kind.
  static ArrayData empty(ArrayKind k);

  bool operator==(const ArrayData&) const = default;
};

// Bytes of one element of kind `k` in memory; 0 for Bool (kept as bits) and
// String.
std::uint64_t element_size(ArrayKind k);

struct ArrayValue {
  std::vector<std::uint32_t> shape;  // stream order or reversed; see the creator
  ArrayData data;

  // One scalar value per element, in storage order.
  std::vector<RecordValue> elements() const;
  bool operator==(const ArrayValue&) const = default;
};

// An ordered list of named fields with their description. `values` and
// `desc.fields` are parallel; lookups by name take the first field.
struct TableRecord {
  RecordDesc desc;
  // The record type word of the stored form; every writer of the format
  // stores 1, and so does the record writer, whatever is held here.
  std::int32_t record_type = 1;
  std::vector<RecordValue> values;

  // Value of the first field named `name`; null when absent or when that
  // field has no value.
  const RecordValue* get(std::string_view name) const;
  RecordValue* get(std::string_view name);
  // Sets the first field named `name` (its type follows the value), or
  // appends a new field.
  void set(std::string_view name, RecordValue value);
  // Removes the first field named `name`; nothing when absent.
  void remove(std::string_view name);
  // Number of fields that have a value.
  std::size_t size() const;

  bool operator==(const TableRecord&) const;
};

// A subtable reference exactly as stored (relative or absolute).
struct TableRef {
  std::string path;
  bool operator==(const TableRef&) const = default;
};

enum class ValueKind {
  Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String,
  Record, Table, Array
};
std::string_view value_kind_name(ValueKind k);

class RecordValue {
 public:
  using Storage =
      std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                   std::int64_t, float, double, Complex, DComplex, std::string, Box<TableRecord>,
                   TableRef, Box<ArrayValue>>;

  RecordValue() : v_(false) {}
  template <class T, std::enable_if_t<std::is_constructible_v<Storage, T&&> &&
                                          !std::is_same_v<std::decay_t<T>, RecordValue> &&
                                          !std::is_pointer_v<std::decay_t<T>> &&
                                          !std::is_array_v<std::remove_reference_t<T>>,
                                      int> = 0>
  RecordValue(T&& v) : v_(std::forward<T>(v)) {}
  RecordValue(const char* s) : v_(std::string(s)) {}
  RecordValue(TableRecord r) : v_(Box<TableRecord>(std::move(r))) {}
  RecordValue(ArrayValue a) : v_(Box<ArrayValue>(std::move(a))) {}

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  // The data type of a field holding this value (an Array gives the array
  // type of its element kind).
  DataType data_type() const;

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  const TableRecord* record() const {
    auto* b = std::get_if<Box<TableRecord>>(&v_);
    return b ? &b->get() : nullptr;
  }
  TableRecord* record() {
    auto* b = std::get_if<Box<TableRecord>>(&v_);
    return b ? &b->get() : nullptr;
  }
  const ArrayValue* array() const {
    auto* b = std::get_if<Box<ArrayValue>>(&v_);
    return b ? &b->get() : nullptr;
  }
  ArrayValue* array() {
    auto* b = std::get_if<Box<ArrayValue>>(&v_);
    return b ? &b->get() : nullptr;
  }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const TableRef* table() const { return std::get_if<TableRef>(&v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const RecordValue& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

// The data type a field takes for a value of this array element kind.
DataType array_data_type(ArrayKind k);

}  // namespace tessaryl::record
