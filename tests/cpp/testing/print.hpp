// Readable GoogleTest output for values of the value model.
#pragma once

#include <ostream>

#include "core/record/debug.hpp"

namespace tessaryl::record {

inline std::ostream& operator<<(std::ostream& os, const RecordValue& v) {
  return os << debug_string(v);
}
inline std::ostream& operator<<(std::ostream& os, const TableRecord& r) {
  return os << debug_string(r);
}
inline std::ostream& operator<<(std::ostream& os, const ArrayValue& a) {
  return os << debug_string(a);
}

}  // namespace tessaryl::record
