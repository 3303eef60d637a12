#include "core/writable/column_image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/unlink_later.hpp"

namespace tessaryl::table {

namespace {

// Images of at least this many bytes are unmapped off the caller's thread.
constexpr std::uint64_t kBackgroundReleaseBytes = std::uint64_t{16} << 20;

std::atomic<std::uint64_t> IMAGE_SEQ{0};

void release(const SpilledElements::InFile* f) {
  ::munmap(const_cast<std::byte*>(f->base), static_cast<std::size_t>(f->length));
  ::close(f->fd);
  delete f;
}

// A new file beside `target`, open for reading and writing with `mode`:
// without a name (O_TMPFILE, without O_EXCL so that the flush can give it
// one), or where the file system makes none such, under a hidden name
// ".{name}.tessaryl-tmp-{pid}-spill{n}" (`path`), which the litter sweep
// removes once the process is gone.
UniqueFd new_file_beside(const std::filesystem::path& target, mode_t mode,
                         std::filesystem::path& path) {
  UniqueFd fd = open_fd(target.parent_path(), O_TMPFILE | O_RDWR, mode);
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = target.parent_path() / fmt::format(".{}.tessaryl-tmp-{}-spill{}",
                                              target.filename().native(),
                                              static_cast<long long>(::getpid()),
                                              IMAGE_SEQ.fetch_add(1, std::memory_order_relaxed));
    fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd.valid() || errno != EEXIST) break;
  }
  if (!fd.valid()) path.clear();
  return fd;
}

// Removes the hidden name of an image's file unless a flush took the file
// as a data file (the name then leads elsewhere, or nowhere).
void unlink_unless_taken(const SpilledElements::InFile& f) {
  if (f.path.empty()) return;
  struct stat named {};
  struct stat held {};
  if (::stat(f.path.c_str(), &named) == 0 && ::fstat(f.fd, &held) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    datafile::unlink_later(f.path);
}

}  // namespace

std::shared_ptr<ColumnImage> ColumnImage::open(const ColumnRegion& region, std::uint64_t nrow) {
  const std::filesystem::path& target = region.file;
  if (datafile::has_nul(target) || region.cell_bytes == 0) return nullptr;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (region.offset >= length ||
      length > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
    return nullptr;
  std::filesystem::path path;
  UniqueFd fd = new_file_beside(target, st.st_mode & 07777, path);
  if (!fd.valid()) return nullptr;
  // Holes until written; the mapping covers the whole file.
  void* map = MAP_FAILED;
  if (::ftruncate(fd.get(), st.st_size) == 0)
    map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    if (!path.empty()) (void)::unlink(path.c_str());
    return nullptr;
  }
  auto* f = new SpilledElements::InFile;
  f->target = target;
  f->path = std::move(path);
  f->fd = fd.release();
  f->offset = region.offset;
  f->cell_bytes = region.cell_bytes;
  f->base = static_cast<const std::byte*>(map);
  f->length = length;
  f->proven = region.proven;
  std::shared_ptr<SpilledElements::InFile> file(f, [](const SpilledElements::InFile* p) {
    unlink_unless_taken(*p);
    // Unmapping the pages read through the mapping takes a while.
    if (p->length >= kBackgroundReleaseBytes) {
      try {
        std::thread(release, p).detach();
        return;
      } catch (const std::system_error&) {
      }
    }
    release(p);
  });
  const std::uint64_t rows = std::min(nrow, (length - region.offset) / region.cell_bytes);
  return std::shared_ptr<ColumnImage>(new ColumnImage(std::move(file), rows));
}

bool ColumnImage::room_for(std::uint64_t row, std::uint64_t bytes, std::uint64_t& at) const {
  const SpilledElements::InFile& f = *file_;
  if (sealed_ || bytes == 0 || bytes % f.cell_bytes != 0) return false;
  const std::uint64_t count = bytes / f.cell_bytes;
  if (row > nrow_ || count > nrow_ - row || datafile::overlaps(rows_, row, row + count))
    return false;
  at = f.offset + row * f.cell_bytes;
  return true;
}

std::shared_ptr<const SpilledElements> ColumnImage::write(record::ArrayKind kind, std::uint64_t row,
                                                          std::span<const std::byte> bytes) {
  return write_by(kind, row, bytes.size(), [&](int fd, std::uint64_t at) {
    return datafile::pwrite_full(fd, at, bytes).has_value();
  });
}

std::shared_ptr<const SpilledElements> ColumnImage::write(record::ArrayKind kind, std::uint64_t row,
                                                          std::uint64_t bytes, std::uint64_t piece,
                                                          const FillPieces& fill) {
  if (piece == 0) return nullptr;
  return write_by(kind, row, bytes, [&](int fd, std::uint64_t at) {
    return write_filled(fd, at, bytes, piece, fill);
  });
}

std::shared_ptr<const SpilledElements> ColumnImage::write_by(
    record::ArrayKind kind, std::uint64_t row, std::uint64_t bytes,
    const std::function<bool(int fd, std::uint64_t at)>& put) {
  const std::uint64_t elem = record::element_size(kind);
  if (elem == 0 || bytes % elem != 0) return nullptr;
  std::lock_guard<std::mutex> hold(mu_);
  std::uint64_t at = 0;
  if (!room_for(row, bytes, at)) return nullptr;
  // The room allocated first, as ndarray.tofile does (a tenth of the write
  // on ext4).
  datafile::allocate_room(file_->fd, at, bytes);
  // What a failed write left is never read: its rows are not taken.
  if (!put(file_->fd, at)) return nullptr;
  datafile::add_range(rows_, row, row + bytes / file_->cell_bytes);
  file_->written += bytes;
  return SpilledElements::in_image(kind, file_->base + at, bytes, file_);
}

void ColumnImage::seal() {
  std::lock_guard<std::mutex> hold(mu_);
  sealed_ = true;
}

bool ColumnImage::current() const { return file_->proven && file_->proven->current(); }

}  // namespace tessaryl::table
