// ObjectStreamError: the one error of every object-stream read.
#pragma once

#include <cstdint>
#include <string>

namespace tessaryl::objstream {

// Holds one read failure as a kind plus the details of that kind, in one flat object that can be
// compared. Values come from the static factories, one per kind, and kind() tells a caller which
// accessors carry meaning; the others return their defaults.
class ObjectStreamError {
 public:
  enum class Kind { Truncated, BadMagic, BadString, UnsupportedVersion, UnexpectedType };

  static ObjectStreamError truncated(std::uint64_t needed, std::uint64_t offset,
                                     std::uint64_t len);
  static ObjectStreamError bad_magic(std::uint64_t offset, std::uint32_t found);
  static ObjectStreamError bad_string(std::uint64_t offset);
  static ObjectStreamError unsupported_version(std::uint32_t version);
  static ObjectStreamError unexpected_type(std::uint64_t offset, std::string expected,
                                           std::string found);

  Kind kind() const { return kind_; }
  std::uint64_t needed() const { return needed_; }
  // Set for every kind but UnsupportedVersion, where it stays 0.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t len() const { return len_; }
  std::uint32_t found_u32() const { return found_u32_; }  // BadMagic; UnsupportedVersion
  const std::string& expected() const { return expected_; }
  const std::string& found() const { return found_; }

  std::string message() const;
  // Details a kind does not use stay at their defaults, so they never make two errors differ.
  bool operator==(const ObjectStreamError&) const = default;

 private:
  Kind kind_ = Kind::Truncated;
  std::uint64_t needed_ = 0, offset_ = 0, len_ = 0;
  std::uint32_t found_u32_ = 0;
  std::string expected_, found_;
};

}  // namespace tessaryl::objstream
