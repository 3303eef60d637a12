/*
 * Decodes object framing, strings, shapes and raw bytes on top of read_num, all moving the one
 * cursor pos_. The remaining bytes are checked before each step forward, and a failure goes
 * straight back to the caller. A failed compound read leaves the cursor after the parts already
 * read, so a caller that wants to try again must save position() and restore it.
 */
#include "core/objstream/reader.hpp"

#include <algorithm>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/objstream/objstream_format.hpp"

namespace tessaryl::objstream {

Reader::R<ObjectHeader> Reader::read_object_start(bool with_magic) {
  if (with_magic) {
    const std::uint64_t at = pos_;
    TRY_ASSIGN(std::uint32_t magic, read_u32());
    if (magic != kMagic) return Err(ObjectStreamError::bad_magic(at, magic));
  }
  ObjectHeader h;
  TRY_ASSIGN(h.length, read_u32());
  TRY_ASSIGN(h.type_name, read_string());
  TRY_ASSIGN(h.version, read_u32());
  h.body_pos = pos_;
  return h;
}

Reader::R<ObjectHeader> Reader::read_object(bool with_magic, std::string_view expected) {
  TRY_ASSIGN(ObjectHeader h, read_object_start(with_magic));
  // The whole header is consumed before the names are compared, so the error carries the offset of
  // the body, not of the type name.
  if (h.type_name != expected)
    return Err(ObjectStreamError::unexpected_type(h.body_pos, std::string(expected),
                                                  std::move(h.type_name)));
  return h;
}

Reader::R<std::string> Reader::read_string() {
  // Kept so that a bad string is reported at its count word, not at its text.
  const std::uint64_t at = pos_;
  TRY_ASSIGN(std::uint32_t n, read_u32());
  if (remaining() < n) return Err(truncated(n));
  std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), n);
  if (!utf8::valid(s)) return Err(ObjectStreamError::bad_string(at));
  pos_ += n;
  return std::string(s);
}

Reader::R<std::vector<std::int64_t>> Reader::read_iposition() {
  TRY_ASSIGN(ObjectHeader h, read_object(false, kIPositionType));
  TRY_ASSIGN(std::uint32_t n, read_u32());
  std::vector<std::int64_t> out;
  // A count of 0 returns before the version check, so an empty shape is accepted in any version.
  if (n == 0) return out;
  if (h.version != 1 && h.version != 2)
    return Err(ObjectStreamError::unsupported_version(h.version));
  // With 40 bytes left, a version 2 count of 1000000 reserves 40 / 8 = 5 entries.
  const std::uint64_t width = h.version == 1 ? 4 : 8;
  // Reserve no more than the remaining bytes can fill.
  out.reserve(std::min<std::uint64_t>(n, remaining() / width));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (h.version == 1) {
      TRY_ASSIGN(std::int32_t v, read_i32());
      out.push_back(v);
    } else {
      TRY_ASSIGN(std::int64_t v, read_i64());
      out.push_back(v);
    }
  }
  return out;
}

Reader::R<void> Reader::skip(std::uint64_t n) {
  // Comparing with what remains, instead of adding n to pos_, cannot wrap around for a huge n.
  if (remaining() < n) return Err(truncated(n));
  pos_ += n;
  return {};
}

Reader::R<std::span<const std::byte>> Reader::read_bytes(std::uint64_t n) {
  if (remaining() < n) return Err(truncated(n));
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Reader::R<bool> Reader::read_bool() {
  TRY_ASSIGN(std::uint8_t b, read_u8());
  return (b & 1) != 0;
}

}  // namespace tessaryl::objstream
