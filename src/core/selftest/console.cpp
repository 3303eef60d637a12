/*
 * Hands text to write(2) until none is left; empty text makes no call.
 */
#include "core/selftest/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessaryl::selftest {

Result<void, SysError> write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    // If 4 of 10 bytes went out, the next call sends 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok;
}

}  // namespace tessaryl::selftest
