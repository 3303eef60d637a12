#include "python/tables/ascii_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "python/tables/column_reads.hpp"
#include "core/base/sys_error.hpp"
#include "core/record/debug.hpp"
#include "python/errors.hpp"
#include "python/tables/open_table.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using record::RecordValue;
using record::ValueKind;

// The type letter of a column from the kind of its cell in row 0: character
// k of "ISIISIRDXX" for the kinds UChar (1) to DComplex (10), S otherwise.
char type_letter(const RecordValue* first) {
  constexpr std::string_view kLetters = "ISIISIRDXX";
  if (!first) return 'S';
  const auto k = static_cast<std::size_t>(first->kind());
  const auto uchar = static_cast<std::size_t>(ValueKind::UChar);
  if (k < uchar || k - uchar >= kLetters.size()) return 'S';
  return kLetters[k - uchar];
}

// The shortest positional text that reads back to the same value: no
// exponent, no decimal point for integral values, NaN, inf and -inf.
template <class F>
void append_real(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits, then laid out without an exponent
  // (printf's %f would print the exact binary value's digits instead).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr);
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(),
                  exponent);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Digits before the decimal point.
  const long point = 1L + exponent;
  const auto ndigits = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// The tokens of one cell, by the cell's own kind.
void append_cell(std::string& out, const RecordValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += x ? '1' : '0';
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_floating_point_v<T>) {
          append_real(out, x);
        } else if constexpr (std::is_same_v<T, record::Complex> ||
                             std::is_same_v<T, record::DComplex>) {
          append_real(out, x.real());
          out += ' ';
          append_real(out, x.imag());
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, record::TableRef>) {
          out += x.path;
        } else {
          // Short, UInt, Record and Array: the diagnostic form.
          out += record::debug_string(v);
        }
      },
      v.storage());
}

// Writes `text` to `path`, created or truncated; the system error otherwise.
std::optional<SysError> write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError::from_errno(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const SysError e = SysError::from_errno(errno);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return SysError::from_errno(errno);
  return std::nullopt;
}

void toascii(TableHandle& h, const py::object& filename,
             const std::optional<std::vector<std::string>>& columnnames) {
  const std::string path = path_string(filename);
  const GateHold call = h.hold(GateHold::Mode::Read);
  std::vector<std::string> names;
  if (columnnames) {
    names = *columnnames;
  } else {
    for (const auto& c : h.desc().columns) names.push_back(c.name);
  }
  const std::uint64_t n = h.row_count();

  // Every column is read before anything is formatted.
  std::vector<std::vector<RecordValue>> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) columns.push_back(read_col(h, h.col_index(name), 0, n));

  std::string text;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (c > 0) text += ' ';
    text += names[c];
  }
  text += '\n';
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) text += ' ';
    text += type_letter(columns[c].empty() ? nullptr : &columns[c].front());
  }
  text += '\n';
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) text += ' ';
      // A read gives one cell per row; a short one would be the engine's fault.
      if (r < columns[c].size()) append_cell(text, columns[c][r]);
    }
    text += '\n';
  }

  const std::optional<SysError> failed = [&] {
    py::gil_scoped_release nogil;
    return write_file(path, text);
  }();
  if (failed) {
    raise(PyErrorKind::Value,
          fmt::format("cannot write {}: {} (os error {})", path, failed->text, failed->code));
  }
}

}  // namespace

void add_ascii_export_methods(TableClass& cls) {
  cls.def("toascii", &toascii, py::arg("filename"), py::arg("columnnames") = py::none(),
          "toascii(self, filename, columnnames=None)\n--\n\n"
          "Write the table, or the columns `columnnames` in that order, to the text file\n"
          "`filename`: a line of column names, a line of type letters, then one line per\n"
          "row with the cells' tokens (two for complex values), all separated by blanks.");
}

}  // namespace tessaryl::python
