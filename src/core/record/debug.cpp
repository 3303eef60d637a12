/*
 * Builds one-line debug texts of values, arrays, records and record descriptions by appending to a
 * single string. A family of put overloads walks the structure: a value hands boxed arrays and
 * records to their own overloads, a record writes its description and then its values, and a
 * description can nest through the sub-descriptions of its fields. The public functions start with
 * an empty string and call the matching overload; message_string also passes the result through a
 * clipping step for use in messages.
 */
#include "core/record/debug.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::record {
namespace {

// Declared ahead because the overloads call each other in a cycle: a value may hold a record,
// whose values are written by the first overload again.
void put(std::string& out, const RecordValue& v);
void put(std::string& out, const RecordDesc& d);
void put(std::string& out, const TableRecord& r);

template <class T>
void put_num(std::string& out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    out += debug::float_text(v);
  } else {
    // fmt prints an unsigned 8-bit element as a number and not as a character, so UChar 65 appears
    // as 65.
    out += fmt::format("{}", v);
  }
}

// Writes the two parts without parentheses, as the caller supplies them: an array wraps each
// element, while a single value already stands inside the parentheses after its kind name.
template <class T>
void put_complex(std::string& out, const std::complex<T>& c) {
  out += debug::float_text(c.real());
  out += ", ";
  out += debug::float_text(c.imag());
}

// Writes the separator before each element but the first, so an empty list gives [] and no comma
// trails; `each` appends the element's text itself.
template <class List, class F>
void put_list(std::string& out, const List& items, F&& each) {
  out += '[';
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    each(e);
  }
  out += ']';
}

void put(std::string& out, const ArrayValue& a) {
  out += "ArrayValue { shape: ";
  put_list(out, a.shape, [&](std::uint32_t e) { out += fmt::format("{}", e); });
  out += ", data: ";
  out += array_kind_name(a.data.kind());
  out += '(';
  std::visit(
      [&](const auto& v) {
        // The data are written as one flat list in storage order; only the shape before it tells
        // how they are arranged.
        put_list(out, v, [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, std::string>) {
            debug::append_quoted(out, e);
          } else if constexpr (std::is_same_v<E, Complex> || std::is_same_v<E, DComplex>) {
            out += '(';
            put_complex(out, e);
            out += ')';
          } else if constexpr (std::is_same_v<E, bool> ||
                               std::is_same_v<E, std::vector<bool>::const_reference>) {
            // Reading a const std::vector<bool> may yield a proxy object instead of a bool,
            // depending on the standard library, hence the second type in the test and the cast
            // here.
            out += static_cast<bool>(e) ? "true" : "false";
          } else {
            put_num(out, e);
          }
        });
      },
      a.data.items);
  out += ") }";
}

void put(std::string& out, const RecordDescField& f) {
  out += "RecordDescField { name: ";
  debug::append_quoted(out, f.name);
  out += ", data_type: ";
  out += f.data_type.name();
  out += ", sub_desc: ";
  if (f.sub_desc) {
    out += "Some(";
    // Recurses into the nested description, so the text grows with the depth of nesting.
    put(out, f.sub_desc->get());
    out += ')';
  } else {
    out += "None";
  }
  out += ", shape: ";
  if (f.shape) {
    out += "Some(";
    put_list(out, *f.shape, [&](std::int64_t e) { out += fmt::format("{}", e); });
    out += ')';
  } else {
    out += "None";
  }
  out += ", table_desc_name: ";
  if (f.table_desc_name) {
    out += "Some(";
    debug::append_quoted(out, *f.table_desc_name);
    out += ')';
  } else {
    out += "None";
  }
  out += ", comment: ";
  debug::append_quoted(out, f.comment);
  out += " }";
}

void put(std::string& out, const RecordDesc& d) {
  out += "RecordDesc { fields: ";
  put_list(out, d.fields, [&](const RecordDescField& f) { put(out, f); });
  out += " }";
}

void put(std::string& out, const TableRecord& r) {
  out += "TableRecord { desc: ";
  put(out, r.desc);
  out += fmt::format(", record_type: {}, values: ", r.record_type);
  put_list(out, r.values, [&](const RecordValue& v) { put(out, v); });
  out += " }";
}

void put(std::string& out, const RecordValue& v) {
  out += value_kind_name(v.kind());
  out += '(';
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::string>) {
          debug::append_quoted(out, x);
        } else if constexpr (std::is_same_v<X, TableRef>) {
          debug::append_quoted(out, x.path);
        } else if constexpr (std::is_same_v<X, Complex> || std::is_same_v<X, DComplex>) {
          put_complex(out, x);
        } else if constexpr (std::is_same_v<X, Box<TableRecord>> ||
                             std::is_same_v<X, Box<ArrayValue>>) {
          // The type inside the box selects the overload, for a record or for an array.
          put(out, x.get());
        } else {
          put_num(out, x);
        }
      },
      v.storage());
  out += ')';
}

}  // namespace

std::string debug_string(const RecordValue& v) {
  std::string out;
  put(out, v);
  return out;
}

// The count passed on is 1 for a scalar, the number of elements for an array and the number of
// top-level values for a record, nested ones not included. The full text is built before it is
// clipped, so the cost follows the size of the whole value.
std::string message_string(const RecordValue& v) {
  std::uint64_t elements = 1;
  if (const ArrayValue* a = v.array()) elements = a->data.size();
  if (const TableRecord* r = v.record()) elements = r->values.size();
  return debug::clip_for_message(debug_string(v), elements);
}

std::string message_string(const RecordValue* v) {
  if (!v) return "None";
  // Clipping happens inside the call, before the wrapper is added, so the closing parenthesis is
  // kept.
  return "Some(" + message_string(*v) + ")";
}

// A null pointer stands for an absent value and gives None, so callers need no check of their own.
std::string debug_string(const RecordValue* v) {
  if (!v) return "None";
  return "Some(" + debug_string(*v) + ")";
}

std::string debug_string(const ArrayValue& a) {
  std::string out;
  put(out, a);
  return out;
}

std::string debug_string(const TableRecord& r) {
  std::string out;
  put(out, r);
  return out;
}

std::string debug_string(const RecordDesc& d) {
  std::string out;
  put(out, d);
  return out;
}

}  // namespace tessaryl::record
