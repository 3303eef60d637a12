// TqValue: the value TaQL expressions compute, with its conversions from and
// to record values, text form, ordering, key equality, truth and indexing.
// Plain values; a Subtable shares its read-only result table.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/record/value.hpp"
#include "core/taql/error.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

class TqValue;
using Arr = std::vector<TqValue>;

struct Subtable {
  std::shared_ptr<const TaqlTable> table;
};

struct Pattern {
  enum class Kind { Regex, Pattern, SqlPattern };
  Kind kind = Kind::Regex;
  std::string text;
};

class TqValue {
 public:
  enum class Kind { Bool, Int, Float, Str, Arr, Subtable, Regex };
  using Storage = std::variant<bool, std::int64_t, double, std::string, Arr, Subtable, Pattern>;

  TqValue() : v_(std::int64_t{0}) {}
  TqValue(bool b) : v_(b) {}
  TqValue(std::int64_t i) : v_(i) {}
  TqValue(double f) : v_(f) {}
  TqValue(std::string s) : v_(std::move(s)) {}
  TqValue(Arr a) : v_(std::move(a)) {}
  TqValue(Subtable s) : v_(std::move(s)) {}
  TqValue(Pattern p) : v_(std::move(p)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }

  // Bool as is, Int not 0, Float not 0.0 (NaN true), every other kind true.
  bool truthy() const;
  // The record value a result cell stores.
  record::RecordValue to_record() const;
  // Key equality: same kind and content; Float by bit pattern; a Subtable
  // equals nothing.
  bool key_equals(const TqValue& o) const;

 private:
  Storage v_;
};

// The value of a cell or keyword value.
TqValue cell_value(const record::RecordValue& v);
// Text form: 3.0 as 3, texts as they are, [array] [query] [regex].
std::string stringify(const TqValue& v);
// Debug form: Bool(true), Int(3), Str("a"), Arr([Int(1), Float(2.0)]) ...
std::string debug(const TqValue& v);
// The ordering of comparisons, IN and ORDERBY. A Bool compares with numbers
// as 0 or 1, so FLAG = TRUE matches the true cells of a Bool column.
std::weak_ordering compare(const TqValue& a, const TqValue& b);
// x[i]: an Arr element (negative from the end once; outside gives Int 0) or
// a Subtable's first-column cell.
Result<TqValue, TaqlError> index_value(const TqValue& base, const TqValue& index);
// The index that x[index] takes: an Int, or a Float truncated toward zero
// (saturating; NaN reads as 0); "array index must be an integer, found {}"
// for another kind.
Result<std::int64_t, TaqlError> index_number(const TqValue& index);
// Element i of an array's elements (negative from the end once; outside
// gives Int 0), as cell_value converts the element.
TqValue array_element(const record::ArrayData& data, std::int64_t i);
// The numeric reading: Bool 0 or 1, Int, Float; none for other kinds.
std::optional<double> as_f(const TqValue& v);

}  // namespace tessaryl::taql
