#include "core/datafile/journal_rollback.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/journal_format.hpp"
#include "core/datafile/journal_io.hpp"
#include "core/datafile/live_maps.hpp"
#include "core/flushgate/flush_gate.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;
using namespace journal_io;
using journal_format::Record;

namespace journal_rollback {
namespace {

// Writes `pattern` over and over into [at, at + length) of `fd`, through a
// buffer of a few MiB at most.
Result<void, FileIoError> restore_pattern(int fd, const fs::path& path, std::uint64_t at,
                                          std::uint64_t length,
                                          std::span<const std::byte> pattern) {
  const std::uint64_t p = pattern.size();
  const std::uint64_t per = std::max<std::uint64_t>(1, kChunk / 2 / p);
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min(length, per * p)));
  for (std::size_t k = 0; k < buf.size(); k += p)
    std::memcpy(buf.data() + k, pattern.data(), std::min<std::size_t>(p, buf.size() - k));
  // Every piece but the last is a whole number of periods, so each starts
  // with the pattern's first byte.
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    TRY(write_all_at(fd, path, at + done, std::span(buf.data(), n)));
    done += n;
  }
  return ok;
}

// Makes [at, at + length) of `fd` zeros again: a hole where the file system
// punches one (which needs no space on a full disk), written zeros where not.
Result<void, FileIoError> restore_zeros(int fd, const fs::path& path, std::uint64_t at,
                                        std::uint64_t length) {
  if (length == 0) return ok;
  TRY_ASSIGN(const std::uint64_t size, file_size(fd, path));
  if (at >= size) return ok;
  length = std::min(length, size - at);
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                     static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ok;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
    return Err(errno_error(path, errno));
  const std::vector<std::byte> zeros(static_cast<std::size_t>(std::min(length, kChunk)));
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
    TRY(write_all_at(fd, path, at + done, std::span(zeros.data(), n)));
    done += n;
  }
  return ok;
}

}  // namespace

Result<void, FileIoError> undo(const fs::path& dir, int fd, const fs::path& journal_path) {
  TRY_ASSIGN(std::vector<Record> records, journal_format::read_records(fd, journal_path));
  std::map<std::string, UniqueFd> open;
  std::map<std::string, UniqueFd> sides;
  const auto target = [&](const std::string& name) -> Result<int, FileIoError> {
    if (auto it = open.find(name); it != open.end()) return it->second.get();
    const fs::path p = dir / name;
    UniqueFd f = open_fd(p, O_RDWR | O_NOFOLLOW);
    if (!f.valid()) {
      if (errno == ENOENT) return -1;
      return Err(errno_error(p, errno));
    }
    const int raw = f.get();
    open.emplace(name, std::move(f));
    return raw;
  };
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    const fs::path p = dir / r->name;
    switch (r->kind) {
      case 'B':
      case 'C': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY(copy_range(fd, journal_path, r->payload_at, r->payload_len, f, p, r->arg));
        break;
      }
      case 'E': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        auto side = sides.find(r->backup);
        if (side == sides.end()) {
          const fs::path sp = dir / r->backup;
          UniqueFd sf = open_fd(sp, O_RDONLY | O_NOFOLLOW);
          // Written before the record that names it: gone only when removed
          // by hand, and then the former bytes are lost.
          if (!sf.valid()) return Err(errno_error(sp, errno));
          side = sides.emplace(r->backup, std::move(sf)).first;
        }
        TRY(copy_range(side->second.get(), dir / r->backup, r->side_at, r->zeros, f, p, r->arg));
        break;
      }
      case 'Z': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY(restore_zeros(f, p, r->arg, r->zeros));
        break;
      }
      case 'P': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY(restore_pattern(f, p, r->arg, r->zeros, r->pattern));
        break;
      }
      case 'L': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY_ASSIGN(const std::uint64_t now, file_size(f, p));
        // Mappings of this process that reach past the former end (readers
        // that opened the grown file) keep readable pages there.
        if (now != r->arg) {
          if (auto cut = cut_file(f, r->arg); !cut) return Err(FileIoError(p, cut.error()));
        }
        break;
      }
      case 'N':
        open.erase(r->name);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Err(errno_error(p, errno));
        break;
      case 'R': {
        open.erase(r->name);
        const fs::path b = dir / r->backup;
        if (::rename(b.c_str(), p.c_str()) != 0 && errno != ENOENT)
          return Err(errno_error(p, errno));
        break;
      }
      default:
        break;
    }
  }
  for (auto& [name, f] : open) {
    if (::fsync(f.get()) != 0 && errno != EINVAL) return Err(errno_error(dir / name, errno));
  }
  open.clear();
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT)
    return Err(errno_error(journal_path, errno));
  // Side files the journal names go with it; others its writer made are
  // litter of a dead process, swept as such.
  sides.clear();
  for (const Record& r : records)
    if (r.kind == 'E') (void)::unlink((dir / r.backup).c_str());
  fsync_dir(dir);
  return ok;
}

}  // namespace journal_rollback

Result<bool, FileIoError> recover_journal(const fs::path& dir) {
  const fs::path path = dir / kJournalFile;
  UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Err(errno_error(path, errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // a live writer's
    if (errno != ENOLCK) return Err(errno_error(path, errno));
    std::array<std::byte, journal_format::kJournalHead> head;
    TRY_ASSIGN(const bool whole, read_all_at(fd.get(), path, 0, head));
    if (whole) {
      const auto pid = journal_format::head_writer(head);
      if (pid == static_cast<std::uint64_t>(::getpid())) return false;
      if (pid > 0 && pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) &&
          (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
        return false;
    }
  }
  // Still the journal at that name: not rolled back and removed meanwhile.
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0) return Err(errno_error(path, errno));
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Err(errno_error(path, errno));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  const auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  TRY(journal_rollback::undo(dir, fd.get(), path));
  return true;
}

}  // namespace tessaryl::datafile
