#include "core/base/sys_error.hpp"

#include <cstring>

namespace tessaryl {

SysError SysError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return {code, text};
}

}  // namespace tessaryl
