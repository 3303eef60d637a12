/*
 * Fixes the wording of table errors and also reads it back. The factories pair each kind with its
 * message, detail() takes off the prefix that storage() puts on, and flush_failure_is_transient()
 * classifies a failure by searching its text for known phrases. The wording is thus part of the
 * logic here: a changed phrase can change how a failure is classified.
 */
#include "core/writable/write_table_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/sys_error.hpp"

namespace tessaryl::table {
namespace {
constexpr std::string_view kStoragePrefix = "storage error: ";
}

WriteTableError WriteTableError::row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  return {Kind::RowOutOfRange, fmt::format("row {} is out of range (table has {} rows)", row, nrow)};
}

WriteTableError WriteTableError::no_such_column(std::string_view name) {
  return {Kind::NoSuchColumn, fmt::format("column {} does not exist", name)};
}

WriteTableError WriteTableError::storage(std::string_view text) {
  return {Kind::Storage, fmt::format("{}{}", kStoragePrefix, text)};
}

std::string_view WriteTableError::detail() const {
  std::string_view m = message_;
  // The kind is tested too, so another kind's message that begins with the same words stays whole.
  // The returned view points into message_ and must not outlive this error.
  if (kind_ == Kind::Storage && m.starts_with(kStoragePrefix)) m.remove_prefix(kStoragePrefix.size());
  return m;
}

bool flush_failure_is_transient(std::string_view message) {
  // Errors reach this layer as text; the system's own descriptions of
  // these errors are looked for in it.
  static const std::vector<std::string> kTransient = [] {
    std::vector<std::string> texts;
    for (const int e : {ENOSPC, EDQUOT, EFBIG, EIO, ENOMEM, EMFILE, ENFILE, EAGAIN, EINTR,
                        ETIMEDOUT})
      texts.push_back(SysError::from_errno(e).text);
    for (const char* lock :
         {"when acquiring write lock", "gave up acquiring the lock", "could not be acquired"})
      texts.emplace_back(lock);
    return texts;
  }();
  // A substring match, so text around a phrase, such as the storage prefix, does no harm.
  for (const std::string& t : kTransient)
    if (message.find(t) != std::string_view::npos) return true;
  return false;
}

}  // namespace tessaryl::table
