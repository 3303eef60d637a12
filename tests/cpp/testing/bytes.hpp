// Byte helpers for format tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryl::testing {

// Takes ints so that literals such as 0xff need no cast. Only the low eight bits of each are kept.
inline std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

inline std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Two lower-case digits per byte, high half first, separated by single spaces: 0x0d, 0x01 gives
// "0d 01", and an empty span gives an empty string.
inline std::string hex(std::span<const std::byte> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    const auto u = static_cast<unsigned>(x);
    if (!s.empty()) s += ' ';
    s += digits[u >> 4];
    s += digits[u & 15];
  }
  return s;
}

}  // namespace tessaryl::testing
