// SysError: a failure reported by the operating system (an errno value and
// its text), or a platform-level failure with a text of its own.
#pragma once

#include <string>

namespace tessaryl {

struct SysError {
  int code = 0;      // errno value; 0 for failures that have only a text
  std::string text;  // the platform's description of the failure

  static SysError from_errno(int code);
  static SysError from_text(std::string text) { return {0, std::move(text)}; }
  const std::string& message() const { return text; }
};

}  // namespace tessaryl
