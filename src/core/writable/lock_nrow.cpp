#include "core/writable/lock_nrow.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/base/sys_error.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/lockfile/lock_format.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::grow {

namespace fs = std::filesystem;

namespace {

// A patched row count: where it is in the file and its width.
struct Field {
  std::size_t at;
  std::size_t width;
};

// Patches every "sync" record found in the bytes; the fields it changed.
Result<std::vector<Field>, std::string> patch_sync_records(const fs::path& path,
                                                           std::vector<std::byte>& buf,
                                                           std::uint64_t nrow) {
  std::vector<Field> patched;
  const std::size_t size = buf.size();
  std::size_t p = 4;
  while (p + 8 <= size) {
    const std::byte* at = buf.data() + p;
    const bool name = objstream::load<std::uint32_t>(at - 4, false) == 4 &&
                      std::memcmp(at, lockfile::kSyncType, 4) == 0;
    const std::uint32_t version = name ? objstream::load<std::uint32_t>(at + 4, false) : 0;
    if (version != 1 && version != 2) {
      ++p;
      continue;
    }
    if (version == 2) {
      if (p + 16 > size) break;
      objstream::store<std::uint64_t>(buf.data() + p + 8, nrow, false);
      patched.push_back({p + 8, 8});
      p += 16;
    } else {
      if (p + 12 > size) break;
      if (nrow > 0xffffffffu)
        return Err(fmt::format("{}: {} rows do not fit", path.string(), nrow));
      objstream::store<std::uint32_t>(buf.data() + p + 8, static_cast<std::uint32_t>(nrow), false);
      patched.push_back({p + 8, 4});
      p += 12;
    }
  }
  return patched;
}

// Writes the patched fields in place (no fsync): the rest of the file, such
// as the request list that other processes keep, is left as it is.
Result<void, SysError> write_fields(int fd, std::span<const std::byte> buf,
                                    std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (auto fault = datafile::write_fault::check()) return Err(std::move(*fault));
    TRY(datafile::pwrite_full(fd, f.at, buf.subspan(f.at, f.width)));
  }
  return ok;
}

// Through the process's LockFile: the parsed record, its row count changed.
Result<void, std::string> patch_record(const fs::path& path, lockfile::LockFile& lf,
                                       std::uint64_t nrow) {
  if (lf.placeholder()) return ok;
  auto info = lf.get_info();
  if (!info) return Err(fmt::format("{}: {}", path.string(), info.error()));
  if (!info->has_value()) return ok;
  lockfile::TableSyncData record = std::move(**info);
  record.nrow = nrow;
  auto put = lf.put_info(record);
  if (!put) return Err(fmt::format("{}: {}", path.string(), put.error().message()));
  return ok;
}

// Without a LockFile: every record the bytes show. `unwritable`: why `fd`
// is open for reading only; an error then if there is anything to patch.
Result<void, std::string> patch_scanned(const fs::path& path, int fd, std::uint64_t nrow,
                                        const std::optional<SysError>& unwritable) {
  auto buf = lockfile::read_scan_bytes(fd);
  if (!buf) return ok;
  TRY_ASSIGN(const std::vector<Field> fields, patch_sync_records(path, *buf, nrow));
  if (fields.empty()) return ok;
  if (unwritable) return Err(fmt::format("{}: {}", path.string(), unwritable->message()));
  auto written = write_fields(fd, *buf, fields);
  if (!written) return Err(fmt::format("{}: {}", path.string(), written.error().message()));
  return ok;
}

}  // namespace

Result<void, std::string> patch_lock_nrrow(const fs::path& dir, std::uint64_t nrow) {
  const fs::path path = dir / lockfile::kLockFileName;
  // Through the process's LockFile when there is one, else through a
  // descriptor that no attach can come between: closing a second descriptor
  // of table.lock would drop every lock the process holds on it.
  Result<void, std::string> out = ok;
  std::optional<SysError> unwritable;
  const auto patch = [&](lockfile::LockFile* file, int fd) {
    out = file ? patch_record(path, *file, nrow) : patch_scanned(path, fd, nrow, unwritable);
  };
  auto done = lockfile::posix::with_lock_file(dir, O_RDWR, patch);
  if (!done && done.error().code != ENOENT) {
    // Not writable: an error only if there is a record to patch.
    unwritable = std::move(done).error();
    done = lockfile::posix::with_lock_file(dir, O_RDONLY, patch);
  }
  // An unreadable or missing file is left alone.
  return done ? out : Result<void, std::string>(ok);
}

}  // namespace tessaryl::grow
