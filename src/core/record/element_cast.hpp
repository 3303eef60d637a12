// Casts of one element into another element type with the rules of NumPy's
// astype, for copying numbers into a buffer whose element type the caller
// chose: integers narrow to their low-order bits, floating values truncate
// toward zero first, and nothing is clamped. Pure functions; thread-safe.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tessaryl::record {

// The low 64 bits of the two's-complement value of `x` truncated toward
// zero (so -1.5 gives 2^64 - 1 and 2^64 + 4096 gives 4096); 0 for NaN and
// the infinities. Where the truncated value fits the target type this is
// what NumPy gives; beyond that a C++ cast would be undefined and NumPy's
// result depends on the machine, so the rule is to wrap modulo 2^64.
std::uint64_t truncated_low_bits(double x);

// `x` rounded to the nearest float, as an IEEE cast rounds it: a finite
// value beyond the float range gives an infinity (or the largest float when
// it rounds to it), without the undefined behaviour of a C++ cast.
float narrow_to_float(double x);

namespace element_cast_detail {
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class To, class From>
To to_real(From x) {
  if constexpr (std::is_same_v<From, bool>) {
    return static_cast<To>(x ? 1 : 0);
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, double>) {
    return narrow_to_float(x);
  } else if constexpr (std::is_floating_point_v<To> || std::is_integral_v<From>) {
    // Integers into floating values round to the nearest; integer narrowing
    // is modulo 2^N.
    return static_cast<To>(x);
  } else {
    return static_cast<To>(truncated_low_bits(static_cast<double>(x)));
  }
}
}  // namespace element_cast_detail

// Whether elements of type From cast to type To: text only to text, complex
// values only to complex ones (NumPy would drop the imaginary part).
template <class To, class From>
constexpr bool kElementCastable = std::is_same_v<To, From> ||
                                  (!std::is_same_v<To, std::string> &&
                                   !std::is_same_v<From, std::string> &&
                                   (element_cast_detail::IsComplex<To>::value ||
                                    !element_cast_detail::IsComplex<From>::value));

// `x` as a To: Bool gives 0 or 1, any non-zero number (NaN included) into
// bool gives true, a real value into a complex one has imaginary part 0.
// REQUIRES: kElementCastable<To, From>.
template <class To, class From>
To element_cast(From x) {
  using element_cast_detail::IsComplex;
  static_assert(kElementCastable<To, From>);
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (std::is_same_v<To, bool>) {
    return x != From{};
  } else if constexpr (IsComplex<To>::value) {
    using P = typename To::value_type;
    if constexpr (IsComplex<From>::value) {
      using Q = typename From::value_type;
      return To(element_cast_detail::to_real<P, Q>(x.real()),
                element_cast_detail::to_real<P, Q>(x.imag()));
    } else {
      return To(element_cast_detail::to_real<P, From>(x), P{0});
    }
  } else {
    return element_cast_detail::to_real<To, From>(x);
  }
}

}  // namespace tessaryl::record
