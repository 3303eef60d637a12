// SpilledElements: a read-only copy of a run of numbers held in a huge-page
// mapping of its own (map_huge) instead of the heap's 4 KiB pages, so that a
// whole-column write costs about one memory copy at each end; or held in a
// file (a ColumnImage beside the column's data file, or a table's
// SpillFile), whose pages are the page cache's. Immutable once made; safe to share between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/record/value.hpp"

namespace tessaryl::table {

struct ProvenFiles;  // column_region.hpp

// Makes bytes [from, from + out.size()) of a block of elements in `out`, a
// piece at a time; false to give up.
using FillPieces = std::function<bool(std::uint64_t from, std::span<std::byte> out)>;

// Writes `bytes` bytes at `at` of the file open as `fd`, that `fill` makes
// in consecutive pieces of at most `piece` bytes, each written before the
// next, so that one piece is held in memory; false when `fill` gives up or
// a write fails.
bool write_filled(int fd, std::uint64_t at, std::uint64_t bytes, std::uint64_t piece,
                  const FillPieces& fill);

class SpilledElements {
 public:
  // A copy of `bytes`, the elements of kind `kind` in memory order; none
  // when no mapping could be made (the caller keeps the elements on the heap
  // instead).
  // REQUIRES: `kind` is neither Bool nor String; bytes.size() is a multiple
  // of the element size.
  static std::shared_ptr<const SpilledElements> make(record::ArrayKind kind,
                                                     std::span<const std::byte> bytes);
  // `bytes` bytes of elements of kind `kind` that fill(data) writes, all of
  // them; none when no mapping could be made. What fill throws goes on,
  // the mapping freed.
  // REQUIRES: as for make().
  static std::shared_ptr<const SpilledElements> make_filled(
      record::ArrayKind kind, std::uint64_t bytes, const std::function<void(std::byte*)>& fill);

  // The file of elements written into a ColumnImage: a new file beside
  // `target` holding the column's cells where `target` holds them (see
  // column_region), the cell of row 0 at `offset`. A flush that writes them
  // there anyway takes this file as the new `target`.
  struct InFile {
    std::filesystem::path target;
    // Empty for a file without a name, which the flush names when it takes
    // it; else ".{name}.tessaryl-tmp-{pid}-spill{n}", where the file system
    // makes no file without a name.
    std::filesystem::path path;
    int fd = -1;  // open for reading and writing
    std::uint64_t offset = 0;
    std::uint64_t cell_bytes = 0;     // bytes of one cell
    const std::byte* base = nullptr;  // the file mapped from byte 0
    std::uint64_t length = 0;         // bytes mapped
    // The files of `target`'s manager as the layout was found in them.
    std::shared_ptr<const ProvenFiles> proven;
    // Bytes of cells written into the file; a flush takes the file only
    // when the runs it writes hold all of them where they lie.
    std::atomic<std::uint64_t> written{0};
  };
  // The file of elements written into a ColumnImage, or of a view of them;
  // nullptr for elements in memory.
  const InFile* in_file() const { return file_.get(); }
  // `bytes` bytes of elements of kind `kind` at `data`, inside the mapping
  // of `file`, which stays valid while it is held (a ColumnImage's).
  // REQUIRES: as for make().
  static std::shared_ptr<const SpilledElements> in_image(record::ArrayKind kind,
                                                         const std::byte* data, std::uint64_t bytes,
                                                         std::shared_ptr<const InFile> file);

  // `bytes` bytes of elements of kind `kind` at `data`, which stay valid
  // while `owner` is held (a SpillFile's mapping); not anonymous memory.
  // REQUIRES: as for make().
  static std::shared_ptr<const SpilledElements> borrowed(record::ArrayKind kind,
                                                         const std::byte* data, std::uint64_t bytes,
                                                         std::shared_ptr<const void> owner);
  // Elements [from, from + n) of `of`, sharing its storage (which stays
  // held, whole, while the view lives) and its file.
  // REQUIRES: n > 0; from + n <= of->size().
  static std::shared_ptr<const SpilledElements> view(
      const std::shared_ptr<const SpilledElements>& of, std::uint64_t from, std::uint64_t n);

  // Whether the elements take the process's anonymous memory (a huge-page
  // mapping) rather than pages of a file.
  bool anonymous() const { return anonymous_; }

  SpilledElements(const SpilledElements&) = delete;
  SpilledElements& operator=(const SpilledElements&) = delete;
  ~SpilledElements();

  record::ArrayKind kind() const { return kind_; }
  std::uint64_t size() const { return bytes_ / elem_size_; }  // elements
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t elem_size() const { return elem_size_; }
  // The elements' bytes in memory order; bytes() of them.
  const std::byte* data() const { return map_; }

  // Elements [from, from + n) as array data of kind().
  // REQUIRES: from + n <= size().
  record::ArrayData load(std::uint64_t from, std::uint64_t n) const;

  // Writes bytes [offset, offset + n) into the file open as `fd` at
  // position `at`.
  // REQUIRES: offset + n <= bytes().
  Result<void, SysError> write_to(int fd, std::uint64_t at, std::uint64_t offset,
                                  std::uint64_t n) const;

 private:
  SpilledElements(record::ArrayKind kind, std::uint64_t elem_size, const std::byte* map,
                  std::uint64_t bytes)
      : kind_(kind), elem_size_(elem_size), map_(map), bytes_(bytes) {}

  record::ArrayKind kind_;
  std::uint64_t elem_size_;
  const std::byte* map_;  // the copy, from map_huge (or in owner_'s storage)
  std::uint64_t bytes_;
  std::shared_ptr<const InFile> file_;
  // What keeps map_ valid when this object does not own it (borrowed, view).
  std::shared_ptr<const void> owner_;
  bool anonymous_ = true;
};

}  // namespace tessaryl::table
