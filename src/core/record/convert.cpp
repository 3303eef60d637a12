/*
 * Converts a whole typed array to another element kind, with the rule for each pair of source and
 * target types chosen at compile time. convert_array_data maps the column type to a kind, returns
 * the data as they are when the kind already fits, and otherwise visits the source and an empty
 * target vector together. Where kConvertible admits the pair, convert_one turns the elements over
 * one by one, by copy, nonzero test, complex, floating, low-bit or saturating conversion. A pair
 * it does not admit leaves a flag unset, which becomes the refusal.
 */
#include "core/record/convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tessaryl::record {
namespace {

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

// A real element as write_scalar_value sees a number: integers through
// int64, floating values through double.
template <class From>
double as_double(From x) {
  // Integers beyond 2^53 in magnitude may round in the step to double: 9007199254740993 becomes
  // 9007199254740992.
  if constexpr (std::is_floating_point_v<From>)
    return static_cast<double>(x);
  else
    return static_cast<double>(static_cast<std::int64_t>(x));
}

// Converts with saturation at the limits of I; NaN gives 0.
template <class I, class From>
I saturate(From x) {
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  if constexpr (std::is_floating_point_v<From>) {
    const double f = x;
    if (std::isnan(f)) return 0;
    if (f <= static_cast<double>(lo)) return lo;
    // For int64 the limit itself rounds up to 2^63 as a double, which no longer fits, so the test
    // has to be >= and not >.
    if (f >= static_cast<double>(hi)) return hi;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<I>(f);
  } else {
    const auto v = static_cast<std::int64_t>(x);
    if constexpr (std::is_signed_v<I>) {
      return static_cast<I>(std::clamp<std::int64_t>(v, lo, hi));
    } else {
      // Negative values must leave before the cast to uint64, which would turn -1 into a huge
      // number and so into hi instead of 0.
      if (v < 0) return 0;
      return static_cast<I>(std::min<std::uint64_t>(static_cast<std::uint64_t>(v), hi));
    }
  }
}

// The integer conversions write_scalar_value lists as keeping the low bits
// of the source.
template <class To, class From>
constexpr bool kKeepsLowBits =
    (std::is_same_v<To, std::uint8_t> &&
     (std::is_same_v<From, std::int16_t> || std::is_same_v<From, std::int32_t>)) ||
    (std::is_same_v<To, std::int16_t> &&
     (std::is_same_v<From, std::uint16_t> || std::is_same_v<From, std::int32_t>)) ||
    (std::is_same_v<To, std::uint16_t> &&
     (std::is_same_v<From, std::int16_t> || std::is_same_v<From, std::int32_t> ||
      std::is_same_v<From, std::uint32_t>)) ||
    (std::is_same_v<To, std::uint32_t> && std::is_same_v<From, std::int32_t>);

// Whether elements of kind From convert to kind To at all.
template <class To, class From>
constexpr bool kConvertible = std::is_same_v<To, From> ||
                              (!std::is_same_v<To, std::string> &&
                               !std::is_same_v<From, std::string> &&
                               (IsComplex<To>::value || !IsComplex<From>::value));

template <class To, class From>
To convert_one(From x) {
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (std::is_same_v<To, bool>) {
    // NaN compares unequal to zero, so it becomes true.
    return x != From{};
  } else if constexpr (IsComplex<To>::value) {
    using P = typename To::value_type;
    if constexpr (IsComplex<From>::value)
      return To(static_cast<P>(x.real()), static_cast<P>(x.imag()));
    else
      return To(static_cast<P>(as_double(x)), P{0});
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(as_double(x));
  } else if constexpr (kKeepsLowBits<To, From>) {
    // This branch must stay ahead of saturate: Int 300 into UChar keeps its low 8 bits, 300 - 256
    // = 44, while UShort 300 is not a listed pair and saturates to 255.
    return static_cast<To>(x);
  } else {
    return saturate<To>(x);
  }
}

}  // namespace

std::optional<ArrayKind> array_kind_for(DataType element_type) {
  switch (element_type) {
    case DataType::Bool:
      return ArrayKind::Bool;
    case DataType::Char:
    case DataType::UChar:
      return ArrayKind::UChar;
    case DataType::Short:
      return ArrayKind::Short;
    case DataType::UShort:
      return ArrayKind::UShort;
    case DataType::Int:
      return ArrayKind::Int;
    case DataType::UInt:
      return ArrayKind::UInt;
    case DataType::Int64:
      return ArrayKind::Int64;
    case DataType::Float:
      return ArrayKind::Float;
    case DataType::Double:
      return ArrayKind::Double;
    case DataType::Complex:
      return ArrayKind::Complex;
    case DataType::DComplex:
      return ArrayKind::DComplex;
    case DataType::String:
      return ArrayKind::String;
    default:
      return std::nullopt;
  }
}

Result<ArrayData, RecordError> convert_array_data(const ArrayData& data, DataType element_type) {
  const std::optional<ArrayKind> target = array_kind_for(element_type);
  const auto refuse = [&] {
    return Err(RecordError::msg(fmt::format("cannot convert {} array elements to {}",
                                            array_kind_name(data.kind()), element_type.name())));
  };
  if (!target) return refuse();
  if (*target == data.kind()) return data;

  ArrayData out = ArrayData::empty(*target);
  bool converted = false;
  // The visit instantiates the lambda for every pair of kinds, so the test inside must be `if
  // constexpr`: convert_one would not compile for pairs such as String into Int.
  std::visit(
      [&](const auto& src, auto& dst) {
        using From = typename std::decay_t<decltype(src)>::value_type;
        using To = typename std::decay_t<decltype(dst)>::value_type;
        if constexpr (kConvertible<To, From>) {
          dst.reserve(src.size());
          for (const auto& x : src) dst.push_back(convert_one<To, From>(x));
          converted = true;
        }
      },
      data.items, out.items);
  // The flag depends on the pair of kinds and not on the elements, so even an empty String array
  // is refused for an Int column.
  if (!converted) return refuse();
  return out;
}

}  // namespace tessaryl::record
