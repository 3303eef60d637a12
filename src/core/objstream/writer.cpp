/*
 * Appends object framing, strings and shapes to the buffer. put_object_start records where a
 * length word begins and put_object_end fills it in, so starts and ends must pair up and nested
 * objects close innermost first.
 */
#include "core/objstream/writer.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/objstream/objstream_format.hpp"

namespace tessaryl::objstream {

void Writer::put_object_start(std::string_view type_name, std::uint32_t version) {
  // An index, not a pointer, because later appends may move the buffer.
  open_.push_back(buf_.size());
  put_u32(0);
  put_string(type_name);
  put_u32(version);
}

void Writer::put_object_end() {
  if (open_.empty()) {
    // A programming error, never a condition of the data.
    std::fputs("put_object_end without put_object_start\n", stderr);
    std::abort();
  }
  const std::size_t at = open_.back();
  open_.pop_back();
  // The length counts its own word: an IPosition of two values gives 4 + 13 + 4 + 4 + 8 = 33.
  store<std::uint32_t>(buf_.data() + at, static_cast<std::uint32_t>(buf_.size() - at),
                       little_endian_);
}

void Writer::put_magic() { put_u32(kMagic); }

void Writer::put_string(std::string_view s) {
  put_u32(static_cast<std::uint32_t>(s.size()));
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  buf_.insert(buf_.end(), p, p + s.size());
}

void Writer::put_bytes(std::span<const std::byte> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Writer::put_iposition(std::span<const std::int64_t> values) {
  put_object_start(kIPositionType, 1);
  put_u32(static_cast<std::uint32_t>(values.size()));
  for (std::int64_t v : values) put_i32(static_cast<std::int32_t>(v));
  put_object_end();
}

}  // namespace tessaryl::objstream
