// SpilledElements: a read-only copy of a run of numbers held in a huge-page
// mapping of its own (map_huge) instead of the heap's 4 KiB pages, so that a
// whole-column write costs about one memory copy at each end. Immutable once
// made; safe to share between threads.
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
      record::ArrayKind kind, std::span<const std::byte> bytes,
      const std::filesystem::path& target, std::uint64_t offset,
      std::shared_ptr<const ProvenFiles> proven);
  // The file of a copy made by make_in_file; nullptr for one in memory.
  const InFile* in_file() const { return file_.get(); }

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
};

}  // namespace tessaryl::table
