/*
 * Joins a path and its system error's text into one message.
 */
#include "core/datafile/file_io_error.hpp"

#include <fmt/format.h>

namespace tessaryl::datafile {

std::string FileIoError::message() const {
  return fmt::format("{}: {}", path_.native(), error_.text);
}

}  // namespace tessaryl::datafile
