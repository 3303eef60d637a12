// TableDatError: the error of reading table.dat and its StandardStMan blobs,
// and of opening a table directory. Wraps the object-stream and description
// errors below it and shows their messages unchanged. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/sys_error.hpp"
#include "core/objstream/error.hpp"
#include "core/tabledesc/error.hpp"

namespace tessaryl::table {

class TableDatError {
 public:
  enum class Kind {
    Desc,                // the description's message
    RootType,            // the outer object is not "Table"
    UnsupportedVersion,  // Table object version other than 2 or 3
    BadEndianFlag,       // byte-order flag other than 0 or 1
    UnexpectedObject,    // a nested object of the wrong type
    ColumnClassVersion,  // PlainColumn class version other than 2
    BlobType,            // a StandardStMan blob that is not "SSM"
    ObjectStream,        // the object-stream message
    File,                // the system text alone
    Storage,             // "storage error: {}"
  };

  TableDatError(objstream::ObjectStreamError e)
      : kind_(Kind::ObjectStream), message_(e.message()) {}
  TableDatError(tabledesc::TableDescError e) : kind_(Kind::Desc), message_(e.message()) {}

  static TableDatError root_type(std::string_view found);
  static TableDatError unsupported_version(std::uint32_t version);
  static TableDatError bad_endian_flag(std::uint32_t flag);
  static TableDatError unexpected_object(std::string_view found, std::string_view expected);
  static TableDatError column_class_version(std::uint32_t version);
  static TableDatError blob_type(std::string_view found, std::string_view dm_type);
  static TableDatError file(const SysError& e) { return {Kind::File, e.message()}; }
  static TableDatError storage(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const TableDatError&) const = default;

 private:
  TableDatError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace tessaryl::table
