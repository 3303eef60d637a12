#include "core/table/spilled_elements.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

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

SpilledElements::~SpilledElements() {
  // Unmapping frees the pages, about 20 ms per 100 MB when they are not
  // huge pages, and the last holder is usually a flush that has just written
  // the elements to their data file: large runs are released on a thread of
  // their own instead, unless none can be started.
  const auto release = [map = map_, bytes = bytes_] {
    unmap_huge(const_cast<std::byte*>(map), bytes);
  };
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
  return datafile::pwrite_full(
      fd, at, std::span(map_ + offset, static_cast<std::size_t>(n)));
}

}  // namespace tessaryl::table
