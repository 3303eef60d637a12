#include "core/writable/spilled_elements.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/huge_pages.hpp"
#include "core/base/parallel_copy.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/unlink_later.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/record/element_pool.hpp"
#include "core/writable/column_region.hpp"

namespace tessaryl::table {

using record::ArrayData;
using record::ArrayKind;

namespace {

// Runs of at least this many bytes are released off the caller's thread.
constexpr std::uint64_t kBackgroundReleaseBytes = std::uint64_t{16} << 20;

std::atomic<std::uint64_t> SPILL_SEQ{0};

}  // namespace

bool write_filled(int fd, std::uint64_t at, std::uint64_t bytes, std::uint64_t piece,
                  const FillPieces& fill) {
  if (piece == 0) return false;
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min(piece, bytes)));
  for (std::uint64_t from = 0; from < bytes; from += piece) {
    const std::span<std::byte> out(buf.data(),
                                   static_cast<std::size_t>(std::min(piece, bytes - from)));
    if (!fill(from, out) || !datafile::pwrite_full(fd, at + from, out)) return false;
  }
  return true;
}

std::shared_ptr<const SpilledElements> SpilledElements::make(ArrayKind kind,
                                                             std::span<const std::byte> bytes) {
  return make_filled(kind, bytes.size(),
                     [&](std::byte* map) { parallel_copy(map, bytes.data(), bytes.size()); });
}

std::shared_ptr<const SpilledElements> SpilledElements::make_filled(
    ArrayKind kind, std::uint64_t bytes, const std::function<void(std::byte*)>& fill) {
  const std::uint64_t elem = record::element_size(kind);
  if (elem == 0 || bytes == 0 || bytes % elem != 0 ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return nullptr;
  auto* map = static_cast<std::byte*>(map_huge(bytes));
  if (!map) return nullptr;
  try {
    fill(map);
  } catch (...) {
    unmap_huge(map, bytes);
    throw;
  }
  return std::shared_ptr<const SpilledElements>(new SpilledElements(kind, elem, map, bytes));
}

std::shared_ptr<const SpilledElements> SpilledElements::make_in_file(
    ArrayKind kind, std::span<const std::byte> bytes, const std::filesystem::path& target,
    std::uint64_t offset, std::shared_ptr<const ProvenFiles> proven) {
  return make_in_file_by_pieces(
      kind, bytes.size(), target, offset, std::move(proven),
      [&](int fd, std::uint64_t at) { return datafile::pwrite_full(fd, at, bytes).has_value(); });
}

std::shared_ptr<const SpilledElements> SpilledElements::make_in_file(
    ArrayKind kind, std::uint64_t bytes, std::uint64_t piece, const std::filesystem::path& target,
    std::uint64_t offset, std::shared_ptr<const ProvenFiles> proven, const FillPieces& fill) {
  if (piece == 0) return nullptr;
  return make_in_file_by_pieces(
      kind, bytes, target, offset, std::move(proven),
      [&](int fd, std::uint64_t at) { return write_filled(fd, at, bytes, piece, fill); });
}

std::shared_ptr<const SpilledElements> SpilledElements::make_in_file_by_pieces(
    ArrayKind kind, std::uint64_t bytes, const std::filesystem::path& target, std::uint64_t offset,
    std::shared_ptr<const ProvenFiles> proven,
    const std::function<bool(int fd, std::uint64_t at)>& write) {
  const std::uint64_t elem = record::element_size(kind);
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (elem == 0 || bytes == 0 || bytes % elem != 0 || offset > limit || bytes > limit - offset ||
      datafile::has_nul(target))
    return nullptr;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto file = std::make_unique<InFile>();
  file->target = target;
  file->offset = offset;
  file->proven = std::move(proven);
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    file->path = target.parent_path() /
                 fmt::format(".{}.tessaryl-tmp-{}-spill{}", target.filename().native(),
                             static_cast<long long>(::getpid()),
                             SPILL_SEQ.fetch_add(1, std::memory_order_relaxed));
    fd = open_fd(file->path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 07777);
    if (!fd.valid() && errno != EEXIST) return nullptr;
  }
  if (!fd.valid()) return nullptr;
  const std::uint64_t length = offset + bytes;
  // The elements' room allocated first, as ndarray.tofile does (a tenth of
  // the write on ext4).
  datafile::allocate_room(fd.get(), offset, bytes);
  void* map = MAP_FAILED;
  bool written = false;
  try {
    written = write(fd.get(), offset);
  } catch (...) {
    (void)::unlink(file->path.c_str());
    throw;
  }
  if (written)
    map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    (void)::unlink(file->path.c_str());
    return nullptr;
  }
  file->base = static_cast<const std::byte*>(map);
  file->length = length;
  file->written = bytes;
  file->fd = fd.release();
  const std::byte* elements = file->base + offset;
  auto out = std::shared_ptr<SpilledElements>(new SpilledElements(kind, elem, elements, bytes));
  out->file_ = std::move(file);
  out->anonymous_ = false;
  return out;
}

std::shared_ptr<const SpilledElements> SpilledElements::borrowed(
    ArrayKind kind, const std::byte* data, std::uint64_t bytes, std::shared_ptr<const void> owner) {
  auto out = std::shared_ptr<SpilledElements>(
      new SpilledElements(kind, record::element_size(kind), data, bytes));
  out->owner_ = std::move(owner);
  out->anonymous_ = false;
  return out;
}

std::shared_ptr<const SpilledElements> SpilledElements::in_image(
    ArrayKind kind, const std::byte* data, std::uint64_t bytes,
    std::shared_ptr<const InFile> file) {
  auto out = std::shared_ptr<SpilledElements>(
      new SpilledElements(kind, record::element_size(kind), data, bytes));
  out->owner_ = file;
  out->file_ = std::move(file);
  out->anonymous_ = false;
  return out;
}

std::shared_ptr<const SpilledElements> SpilledElements::view(
    const std::shared_ptr<const SpilledElements>& of, std::uint64_t from, std::uint64_t n) {
  auto out = std::shared_ptr<SpilledElements>(new SpilledElements(
      of->kind_, of->elem_size_, of->map_ + from * of->elem_size_, n * of->elem_size_));
  // A view of a view holds the storage's owner, not a chain of views.
  out->owner_ = of->owner_ ? of->owner_ : std::shared_ptr<const void>(of);
  out->file_ = of->file_;
  out->anonymous_ = of->anonymous_;
  return out;
}

SpilledElements::~SpilledElements() {
  // Borrowed storage goes with its owner.
  if (owner_) return;
  std::function<void()> release;
  if (file_) {
    // The file is removed unless a flush took it as the data file (its name
    // then leads elsewhere, or nowhere).
    struct stat named {};
    struct stat held {};
    if (::stat(file_->path.c_str(), &named) == 0 && ::fstat(file_->fd, &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      datafile::unlink_later(file_->path);
    // The files the layout was found in (mapped too) go with the mapping.
    release = [base = file_->base, length = file_->offset + bytes_, fd = file_->fd,
               file = std::move(file_)]() mutable {
      ::munmap(const_cast<std::byte*>(base), static_cast<std::size_t>(length));
      ::close(fd);
      file.reset();
    };
  } else {
    release = [map = map_, bytes = bytes_] { unmap_huge(const_cast<std::byte*>(map), bytes); };
  }
  // Unmapping frees the pages, about 20 ms per 100 MB when they are not
  // huge pages, and the last holder is usually a flush that has just written
  // the elements to their data file: large runs are released on a thread of
  // their own instead, unless none can be started.
  if (bytes_ >= kBackgroundReleaseBytes) {
    try {
      std::thread(release).detach();
      return;
    } catch (const std::system_error&) {
    }
  }
  release();
}

ArrayData SpilledElements::load(std::uint64_t from, std::uint64_t n) const {
  ArrayData out = record::pooled_elements(kind_, n);
  std::visit(
      [&](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::string>)
          record::assign_elements(v, map_ + from * sizeof(T), n);
      },
      out.items);
  return out;
}

Result<void, SysError> SpilledElements::write_to(int fd, std::uint64_t at, std::uint64_t offset,
                                                 std::uint64_t n) const {
  if (n == 0) return ok;
  if (auto fault = datafile::write_fault::check()) return Err(*fault);
  return datafile::pwrite_full(fd, at, std::span(map_ + offset, static_cast<std::size_t>(n)));
}

}  // namespace tessaryl::table
