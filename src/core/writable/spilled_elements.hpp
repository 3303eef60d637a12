// SpilledElements: a read-only copy of a run of numbers held in a huge-page
// mapping of its own (map_huge) instead of the heap's 4 KiB pages, so that a
// whole-column write costs about one memory copy at each end; or held in a
// file (beside the column's data file, or a table's SpillFile), whose pages
// are the page cache's. Immutable once made; safe to share between threads.
#pragma once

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

  // The file a copy made by make_in_file lies in: a new hidden file beside
  // `target` holding the elements at `offset`, where `target` holds the
  // cells of the column they were written for (see column_region). A flush
  // that writes them there anyway takes this file as the new `target`.
  struct InFile {
    std::filesystem::path target;
    std::filesystem::path path;  // ".{name}.tessaryl-tmp-{pid}-spill{n}"
    int fd = -1;                 // open for reading and writing
    std::uint64_t offset = 0;
    const std::byte* base = nullptr;  // the file mapped from byte 0
    // The files of `target`'s manager as the layout was found in them.
    std::shared_ptr<const ProvenFiles> proven;
  };
  // A copy of `bytes` written at `offset` of a new file beside `target` and
  // mapped from there: one write into the page cache, which the flush then
  // need not repeat. `proven`: the files the layout was found in. None when
  // the file cannot be made or written (the caller spills into memory
  // instead).
  // REQUIRES: as for make().
  static std::shared_ptr<const SpilledElements> make_in_file(
      record::ArrayKind kind, std::span<const std::byte> bytes, const std::filesystem::path& target,
      std::uint64_t offset, std::shared_ptr<const ProvenFiles> proven);
  // The same for `bytes` bytes of elements that `fill` writes a piece at a
  // time: it is called with consecutive pieces [from, from + out.size()) of
  // at most `piece` bytes, each written to the file before the next, so that
  // no more than one piece is held in memory. None as above, and when `fill`
  // answers false.
  static std::shared_ptr<const SpilledElements> make_in_file(
      record::ArrayKind kind, std::uint64_t bytes, std::uint64_t piece,
      const std::filesystem::path& target, std::uint64_t offset,
      std::shared_ptr<const ProvenFiles> proven,
      const std::function<bool(std::uint64_t from, std::span<std::byte> out)>& fill);
  // The same for `bytes` bytes of elements that write(fd, offset) puts into
  // the new file, open for reading and writing, at `offset` (by any means:
  // copied inside the kernel, patched through a mapping); none as above,
  // and when `write` answers false.
  static std::shared_ptr<const SpilledElements> make_in_file_by_pieces(
      record::ArrayKind kind, std::uint64_t bytes, const std::filesystem::path& target,
      std::uint64_t offset, std::shared_ptr<const ProvenFiles> proven,
      const std::function<bool(int fd, std::uint64_t at)>& write);
  // The file of a copy made by make_in_file; nullptr for one in memory.
  const InFile* in_file() const { return file_.get(); }

  // `bytes` bytes of elements of kind `kind` at `data`, which stay valid
  // while `owner` is held (a SpillFile's mapping); not anonymous memory.
  // REQUIRES: as for make().
  static std::shared_ptr<const SpilledElements> borrowed(record::ArrayKind kind,
                                                         const std::byte* data, std::uint64_t bytes,
                                                         std::shared_ptr<const void> owner);
  // Elements [from, from + n) of `of`, sharing its storage (which stays
  // held, whole, while the view lives).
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
  const std::byte* map_;  // the copy, from map_huge (or in file_'s mapping)
  std::uint64_t bytes_;
  std::unique_ptr<InFile> file_;
  // What keeps map_ valid when this object does not own it (borrowed, view).
  std::shared_ptr<const void> owner_;
  bool anonymous_ = true;
};

}  // namespace tessaryl::table
