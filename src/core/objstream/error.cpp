/*
 * Builds each object-stream error through a named factory and renders it as one line of text. A
 * factory fills a default-made error with its kind and only the details that kind has; message()
 * then picks the wording by kind and reads just those details. The found_u32_ slot serves two
 * kinds, as the wrong magic word and as the refused version.
 */
#include "core/objstream/error.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"
#include "core/objstream/objstream_format.hpp"

namespace tessaryl::objstream {

ObjectStreamError ObjectStreamError::truncated(std::uint64_t needed, std::uint64_t offset,
                                               std::uint64_t len) {
  ObjectStreamError e;
  e.kind_ = Kind::Truncated;
  e.needed_ = needed, e.offset_ = offset, e.len_ = len;
  return e;
}

ObjectStreamError ObjectStreamError::bad_magic(std::uint64_t offset, std::uint32_t found) {
  ObjectStreamError e;
  e.kind_ = Kind::BadMagic;
  e.offset_ = offset, e.found_u32_ = found;
  return e;
}

ObjectStreamError ObjectStreamError::bad_string(std::uint64_t offset) {
  ObjectStreamError e;
  e.kind_ = Kind::BadString;
  e.offset_ = offset;
  return e;
}

ObjectStreamError ObjectStreamError::unsupported_version(std::uint32_t version) {
  ObjectStreamError e;
  e.kind_ = Kind::UnsupportedVersion;
  e.found_u32_ = version;
  return e;
}

ObjectStreamError ObjectStreamError::unexpected_type(std::uint64_t offset, std::string expected,
                                                     std::string found) {
  ObjectStreamError e;
  e.kind_ = Kind::UnexpectedType;
  e.offset_ = offset, e.expected_ = std::move(expected), e.found_ = std::move(found);
  return e;
}

std::string ObjectStreamError::message() const {
  switch (kind_) {
    case Kind::Truncated:
      return fmt::format("buffer too short: need {} bytes at offset {}, have {}", needed_,
                         offset_, len_);
    case Kind::BadMagic:
      // The width 10 in {:#010x} includes the 0x, so a found word of 1 prints as 0x00000001.
      return fmt::format("bad object-stream magic at offset {}: expected {:#010x}, found {:#010x}",
                         offset_, kMagic, found_u32_);
    case Kind::BadString:
      return fmt::format("invalid string at offset {}: not valid UTF-8", offset_);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported object version {}", found_u32_);
    case Kind::UnexpectedType:
      return fmt::format("unexpected object type at offset {}: expected {}, found {}", offset_,
                         debug::quote(expected_), debug::quote(found_));
  }
  // Reached only for a value outside the enumeration, as each listed kind returns above.
  return {};
}

}  // namespace tessaryl::objstream
