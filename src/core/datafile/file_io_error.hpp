// FileIoError: a system error together with the path of the file it concerns.
// A plain value; safe to copy between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

class FileIoError {
 public:
  FileIoError(std::filesystem::path path, SysError error)
      : path_(std::move(path)), error_(std::move(error)) {}

  const std::filesystem::path& path() const { return path_; }
  const SysError& sys() const { return error_; }

  // "{path}: {system text}".
  std::string message() const;

 private:
  std::filesystem::path path_;
  SysError error_;
};

// The system-level error for a path the kernel cannot take because it holds
// a NUL byte (c_str() would silently cut it short and name another file).
inline bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}
inline SysError nul_in_path_error() {
  return SysError::from_text("file name contained an unexpected NUL byte");
}

}  // namespace tessaryl::datafile
