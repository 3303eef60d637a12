/*
 * Keeps runs of numeric elements as raw bytes, to be handed back as array data or written to a
 * file. Objects from make and make_filled own a mapping of their own, while borrowed, in_image and
 * view point into storage that something else holds. The destructor tells the two apart by owner_
 * alone. write_filled builds no object: it streams pieces straight to a file.
 */
#include "core/writable/spilled_elements.hpp"

#include <sys/types.h>

#include <algorithm>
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
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/record/element_pool.hpp"

namespace tessaryl::table {

using record::ArrayData;
using record::ArrayKind;

namespace {

// Runs of at least this many bytes are released off the caller's thread.
constexpr std::uint64_t kBackgroundReleaseBytes = std::uint64_t{16} << 20;

}  // namespace

bool write_filled(int fd, std::uint64_t at, std::uint64_t bytes, std::uint64_t piece,
                  const FillPieces& fill) {
  // A step of zero would never advance the loop below.
  if (piece == 0) return false;
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min(piece, bytes)));
  for (std::uint64_t from = 0; from < bytes; from += piece) {
    // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2 bytes, at
    // offsets 0, 4 and 8 from `at`.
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
  // The zero element size is tested first because the remainder divides by it.
  if (elem == 0 || bytes == 0 || bytes % elem != 0 ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return nullptr;
  auto* map = static_cast<std::byte*>(map_huge(bytes));
  if (!map) return nullptr;
  try {
    fill(map);
  } catch (...) {
    // No object owns the mapping yet, so no destructor would free it.
    unmap_huge(map, bytes);
    throw;
  }
  return std::shared_ptr<const SpilledElements>(new SpilledElements(kind, elem, map, bytes));
}

std::shared_ptr<const SpilledElements> SpilledElements::borrowed(
    ArrayKind kind, const std::byte* data, std::uint64_t bytes, std::shared_ptr<const void> owner) {
  auto out = std::shared_ptr<SpilledElements>(
      new SpilledElements(kind, record::element_size(kind), data, bytes));
  // The owner must not be null: without one the destructor would unmap `data` as if this object
  // had mapped it.
  out->owner_ = std::move(owner);
  out->anonymous_ = false;
  return out;
}

std::shared_ptr<const SpilledElements> SpilledElements::in_image(
    ArrayKind kind, const std::byte* data, std::uint64_t bytes,
    std::shared_ptr<const InFile> file) {
  auto out = std::shared_ptr<SpilledElements>(
      new SpilledElements(kind, record::element_size(kind), data, bytes));
  // Copied before the move on the next line, so that both members share the one InFile.
  out->owner_ = file;
  out->file_ = std::move(file);
  out->anonymous_ = false;
  return out;
}

std::shared_ptr<const SpilledElements> SpilledElements::view(
    const std::shared_ptr<const SpilledElements>& of, std::uint64_t from, std::uint64_t n) {
  // `from` and `n` count elements but the constructor takes bytes: with 8-byte elements, from 3
  // and n 2 give map_ + 24 and 16 bytes.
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
  // The pointer and length are captured by value, since a detached thread may still run after this
  // object is gone.
  std::function<void()> release = [map = map_, bytes = bytes_] {
    unmap_huge(const_cast<std::byte*>(map), bytes);
  };
  // Unmapping frees the pages, about 20 ms per 100 MB when they are not
  // huge pages, and the last holder is usually a flush that has just written
  // the elements to their data file: large runs are released on a thread of
  // their own instead, unless none can be started.
  if (bytes_ >= kBackgroundReleaseBytes) {
    try {
      // The thread gets a copy, so `release` can still be called below when starting it throws.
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
        // The visitor is compiled for each alternative of the variant, so bool and string are
        // excluded here; their elements are not copied from raw bytes.
        if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::string>)
          record::assign_elements(v, map_ + from * sizeof(T), n);
      },
      out.items);
  return out;
}

Result<void, SysError> SpilledElements::write_to(int fd, std::uint64_t at, std::uint64_t offset,
                                                 std::uint64_t n) const {
  // An empty write succeeds before the fault check is reached.
  if (n == 0) return ok;
  if (auto fault = datafile::write_fault::check()) return Err(*fault);
  return datafile::pwrite_full(fd, at, std::span(map_ + offset, static_cast<std::size_t>(n)));
}

}  // namespace tessaryl::table
