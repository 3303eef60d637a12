/*
 * Builds the errors for table.dat, pairing each kind with a finished message. The text is
 * formatted at once, so the string views passed in need not outlive the call.
 */
#include "core/columnset/table_dat_error.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::table {

// Type names found in the data go through debug::quote before they enter a message.
TableDatError TableDatError::root_type(std::string_view found) {
  return {Kind::RootType, fmt::format("table.dat root object has type {}, expected \"Table\"",
                                      debug::quote(found))};
}

// The limit is fixed text: version 7 gives "unsupported table.dat version 7 (supported up to 3)".
TableDatError TableDatError::unsupported_version(std::uint32_t version) {
  return {Kind::UnsupportedVersion,
          fmt::format("unsupported table.dat version {} (supported up to 3)", version)};
}

TableDatError TableDatError::bad_endian_flag(std::uint32_t flag) {
  return {Kind::BadEndianFlag,
          fmt::format("invalid endianness flag {} in table.dat (expected 0 or 1)", flag)};
}

TableDatError TableDatError::unexpected_object(std::string_view found, std::string_view expected) {
  return {Kind::UnexpectedObject, fmt::format("unexpected object type {}, expected {}",
                                              debug::quote(found), debug::quote(expected))};
}

TableDatError TableDatError::column_class_version(std::uint32_t version) {
  return {Kind::ColumnClassVersion,
          fmt::format("unsupported PlainColumn class version {}", version)};
}

// `found` comes from the blob, `dm_type` from the manager's record; swapped arguments would still
// compile.
TableDatError TableDatError::blob_type(std::string_view found, std::string_view dm_type) {
  return {Kind::BlobType, fmt::format("data-manager blob has type {}, expected \"SSM\" for {}",
                                      debug::quote(found), debug::quote(dm_type))};
}

// `text` is inserted as it stands, without quoting.
TableDatError TableDatError::storage(std::string_view text) {
  return {Kind::Storage, fmt::format("storage error: {}", text)};
}

}  // namespace tessaryl::table
