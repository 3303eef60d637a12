// The structural debug text of values that messages show: Int(5),
// String("a"), Complex(1.0, 2.0), Array(ArrayValue { shape: [2], data:
// Int([1, 2]) }), Record(TableRecord { desc: RecordDesc { fields: [...] },
// record_type: 0, values: [...] }).
#pragma once

#include <optional>
#include <string>

#include "core/record/value.hpp"

namespace tessaryl::record {

std::string debug_string(const RecordValue& v);
// None, or Some(...) around the value.
std::string debug_string(const RecordValue* v);
std::string debug_string(const ArrayValue& a);
std::string debug_string(const TableRecord& r);
std::string debug_string(const RecordDesc& d);

// The debug text of `v` as an error message shows it: cut to a bounded
// length, with a marker and the element count, when it is long.
std::string message_string(const RecordValue& v);
// None, or Some(...) around the value's message form.
std::string message_string(const RecordValue* v);

}  // namespace tessaryl::record
