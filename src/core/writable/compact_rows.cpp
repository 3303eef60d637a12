/*
 * Turns an ascending list of removed rows into the ranges that stay, and creates the new files for
 * a compaction.
 */
#include "core/writable/compact_rows.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "core/base/sys_error.hpp"

namespace tessaryl::table {

std::uint64_t kept_rows(std::span<const RowRange> kept) {
  std::uint64_t n = 0;
  for (const RowRange& r : kept) n += r.end - r.first;
  return n;
}

std::vector<RowRange> kept_ranges(std::uint64_t nrow, std::span<const std::uint64_t> removed) {
  std::vector<RowRange> out;
  std::uint64_t from = 0;
  for (const std::uint64_t r : removed) {
    if (r >= nrow) break;
    // With nrow 10 and rows 0, 3, 4 removed this gives [1, 3) and [5, 10); adjacent removals add
    // no empty range.
    if (r > from) out.push_back({from, r});
    from = r + 1;
  }
  if (from < nrow) out.push_back({from, nrow});
  return out;
}

Result<UniqueFd, std::string> create_compact_file(const std::filesystem::path& dir,
                                                  const std::string& name,
                                                  std::vector<std::string>& written) {
  const std::filesystem::path path = dir / name;
  UniqueFd fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid())
    return Err(fmt::format("{}: {}", path.native(), SysError::from_errno(errno).message()));
  // Listed only after O_EXCL has succeeded, so cleanup from the list cannot delete a file that
  // already existed.
  written.push_back(name);
  return fd;
}

}  // namespace tessaryl::table
