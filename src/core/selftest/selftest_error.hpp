// SelftestError: the error of the self-test and benchmark support, a
// directory that could not be made. Plain value.
#pragma once

#include <string>

#include "core/base/sys_error.hpp"

namespace tessaryl::selftest {

struct SelftestError {
  std::string path;  // the directory that could not be created
  SysError cause;

  // "cannot create directory {path}: {system text}"
  std::string message() const;
};

}  // namespace tessaryl::selftest
