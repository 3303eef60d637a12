// UtilError: the error of the table directory utilities (exists, delete,
// copy, ASCII import): what went wrong as a kind the bindings map to an
// exception, and the full message. Plain value.
#pragma once

#include <string>

namespace tessaryl::tableutil {

struct UtilError {
  enum class Kind {
    NoTable,  // the path is not a table (or not there): "Table {} does not exist"
    Exists,   // the destination is occupied: "Table {} already exists"
    Invalid,  // an argument or an input file that cannot be used
    Io,       // a file-system failure
  };
  Kind kind = Kind::Io;
  std::string text;

  static UtilError no_table(const std::string& path);
  static UtilError exists(const std::string& path);
  static UtilError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static UtilError io(std::string text) { return {Kind::Io, std::move(text)}; }

  const std::string& message() const { return text; }
};

}  // namespace tessaryl::tableutil
