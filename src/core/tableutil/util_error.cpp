/*
 * Builds the two errors with fixed wording, inserting the path exactly as the caller passed it.
 */
#include "core/tableutil/util_error.hpp"

namespace tessaryl::tableutil {

UtilError UtilError::no_table(const std::string& path) {
  return {Kind::NoTable, "Table " + path + " does not exist"};
}

UtilError UtilError::exists(const std::string& path) {
  return {Kind::Exists, "Table " + path + " already exists"};
}

}  // namespace tessaryl::tableutil
