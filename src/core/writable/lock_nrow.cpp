#include "core/writable/lock_nrow.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/lockfile/lock_format.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::grow {

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::byte>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::byte> out(chars.size());
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// Truncates and rewrites the file with a plain write (no temporary, no fsync).
Result<void, SysError> write_whole(const fs::path& path, std::span<const std::byte> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return Err(SysError::from_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (auto fault = datafile::write_fault::check()) return Err(std::move(*fault));
    const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    done += static_cast<std::size_t>(put);
  }
  return ok;
}

// Patches every "sync" record found in the bytes; true when any was patched.
Result<bool, std::string> patch_sync_records(const fs::path& path, std::vector<std::byte>& buf,
                                             std::uint64_t nrow) {
  bool patched = false;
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
      p += 16;
    } else {
      if (p + 12 > size) break;
      if (nrow > 0xffffffffu)
        return Err(fmt::format("{}: {} rows do not fit", path.string(), nrow));
      objstream::store<std::uint32_t>(buf.data() + p + 8, static_cast<std::uint32_t>(nrow), false);
      p += 12;
    }
    patched = true;
  }
  return patched;
}

}  // namespace

Result<void, std::string> patch_lock_nrrow(const fs::path& dir, std::uint64_t nrow) {
  const fs::path path = dir / lockfile::kLockFileName;

  if (std::shared_ptr<lockfile::LockFile> lf = lockfile::posix::lookup(dir)) {
    std::lock_guard guard(lf->mutex());
    if (lf->placeholder()) return ok;
    auto info = lf->get_info();
    if (!info) return Err(fmt::format("{}: {}", path.string(), info.error()));
    if (!info->has_value()) return ok;
    lockfile::TableSyncData record = std::move(**info);
    record.nrow = nrow;
    auto put = lf->put_info(record);
    if (!put) return Err(fmt::format("{}: {}", path.string(), put.error().message()));
    return ok;
  }

  // No LockFile in this process: any descriptor opened here would be the
  // only one, so plain file access cannot drop a lock of ours.
  auto buf = read_whole(path);
  if (!buf) return ok;
  TRY_ASSIGN(const bool patched, patch_sync_records(path, *buf, nrow));
  if (!patched) return ok;
  auto written = write_whole(path, *buf);
  if (!written) return Err(fmt::format("{}: {}", path.string(), written.error().message()));
  return ok;
}

}  // namespace tessaryl::grow
