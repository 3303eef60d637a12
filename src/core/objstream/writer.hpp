// objstream::Writer: a growing byte buffer with a stack of open objects,
// writing the object stream in one byte order fixed at construction.
// Appending cannot fail. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/objstream/byte_order.hpp"

namespace tessaryl::objstream {

class Writer {
 public:
  explicit Writer(bool little_endian = false) : little_endian_(little_endian) {}
  Writer(std::vector<std::byte> initial, bool little_endian)
      : buf_(std::move(initial)), little_endian_(little_endian) {}

  bool little_endian() const { return little_endian_; }
  const std::vector<std::byte>& buffer() const { return buf_; }
  std::vector<std::byte> take() && { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }

  // Opens an object: a length placeholder, the type name and the version.
  void put_object_start(std::string_view type_name, std::uint32_t version);
  // Closes the most recently opened object by patching its length word.
  // REQUIRES: an object is open.
  void put_object_end();
  void put_magic();

  void put_u8(std::uint8_t v) { buf_.push_back(static_cast<std::byte>(v)); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_i16(std::int16_t v) { put_num(v); }
  void put_u16(std::uint16_t v) { put_num(v); }
  void put_i32(std::int32_t v) { put_num(v); }
  void put_u32(std::uint32_t v) { put_num(v); }
  void put_i64(std::int64_t v) { put_num(v); }
  void put_u64(std::uint64_t v) { put_num(v); }
  void put_f32(float v) { put_num(v); }
  void put_f64(double v) { put_num(v); }
  void put_string(std::string_view s);
  void put_bytes(std::span<const std::byte> bytes);
  // An "IPosition" object of version 1; each value cut to its low 32 bits.
  void put_iposition(std::span<const std::int64_t> values);

  // `n` numbers given by get(i), i = 0 .. n - 1, each stored as a T, with
  // one resize of the buffer.
  template <class T, class Get>
  void put_nums(std::size_t n, Get get) {
    const std::size_t at = buf_.size();
    buf_.resize(at + n * sizeof(T));
    std::byte* p = buf_.data() + at;
    for (std::size_t i = 0; i < n; ++i) store<T>(p + i * sizeof(T), get(i), little_endian_);
  }

  template <class T>
  void put_num(T v) {
    const std::size_t at = buf_.size();
    buf_.resize(at + sizeof(T));
    store<T>(buf_.data() + at, v, little_endian_);
  }

 private:
  std::vector<std::byte> buf_;
  std::vector<std::size_t> open_;
  bool little_endian_;
};

}  // namespace tessaryl::objstream
