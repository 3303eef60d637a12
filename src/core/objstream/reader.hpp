// objstream::Reader: a bounds-checked cursor over a borrowed byte slice,
// decoding the object stream in one byte order fixed at construction.
// The bytes must outlive the reader. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/error.hpp"

namespace tessaryl::objstream {

struct ObjectHeader {
  std::string type_name;
  std::uint32_t length = 0;   // the length word as stored, not checked
  std::uint32_t version = 0;
  std::uint64_t body_pos = 0; // reader position just after the version word
};

class Reader {
 public:
  template <class T>
  using R = Result<T, ObjectStreamError>;

  explicit Reader(std::span<const std::byte> data, bool little_endian = false,
                  std::uint64_t pos = 0)
      : data_(data), pos_(pos), little_endian_(little_endian) {}

  std::uint64_t position() const { return pos_; }
  void set_position(std::uint64_t pos) { pos_ = pos; }
  std::uint64_t len() const { return data_.size(); }
  std::uint64_t remaining() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  bool little_endian() const { return little_endian_; }
  std::span<const std::byte> data() const { return data_; }

  R<ObjectHeader> read_object_start(bool with_magic);
  R<ObjectHeader> read_object(bool with_magic, std::string_view expected);
  R<std::string> read_string();
  R<std::vector<std::int64_t>> read_iposition();
  R<void> skip(std::uint64_t n);
  // The next n bytes, borrowed from the slice.
  R<std::span<const std::byte>> read_bytes(std::uint64_t n);

  R<bool> read_bool();
  R<std::uint8_t> read_u8() { return read_num<std::uint8_t>(); }
  R<std::int16_t> read_i16() { return read_num<std::int16_t>(); }
  R<std::uint16_t> read_u16() { return read_num<std::uint16_t>(); }
  R<std::int32_t> read_i32() { return read_num<std::int32_t>(); }
  R<std::uint32_t> read_u32() { return read_num<std::uint32_t>(); }
  R<std::int64_t> read_i64() { return read_num<std::int64_t>(); }
  R<std::uint64_t> read_u64() { return read_num<std::uint64_t>(); }
  R<float> read_f32() { return read_num<float>(); }
  R<double> read_f64() { return read_num<double>(); }

  // One number of T at its natural width in the reader's byte order.
  template <class T>
  R<T> read_num() {
    if (remaining() < sizeof(T)) return Err(truncated(sizeof(T)));
    T v = load<T>(data_.data() + pos_, little_endian_);
    pos_ += sizeof(T);
    return v;
  }

  // The error for `needed` bytes wanted at the current position.
  ObjectStreamError truncated(std::uint64_t needed) const {
    return ObjectStreamError::truncated(needed, pos_, data_.size());
  }

 private:
  std::span<const std::byte> data_;
  std::uint64_t pos_;
  bool little_endian_;
};

}  // namespace tessaryl::objstream
