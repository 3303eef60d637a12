// ArrayFile: appends array records to, and rewrites records of, the array
// index file "table.f{seq}i" of one StandardStMan data manager in place. It
// owns its pending bytes and holds no descriptor between calls. One thread at
// a time; readers in this process are kept out by the flush gate in finish().
//
// Usage: open, any mix of push and rewrite, then finish once. A writer
// dropped without finish loses what it has not written; records written
// early by push lie past the file's logical length, where no cell refers to
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/huge_pages.hpp"
#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace tessaryl::datafile {
class Journal;
}

namespace tessaryl::ssm {

// push() writes its buffer out once it grows past this many bytes.
inline constexpr std::size_t kArrayFileFlushBytes = 0x7FFFFF;
// finish() writes rewritten records that lie back to back in pieces of up
// to about this many bytes, one write each.
inline constexpr std::size_t kArrayFileChunkBytes = std::size_t{4} << 20;
// Runs of records with at least this many element bytes each, in the
// machine's byte order, go to the file straight from their elements (a
// gathering write of many records a call) instead of through a buffer.
inline constexpr std::uint64_t kArrayFileDirectElemBytes = 256;

// Records of one head whose elements lie back to back in memory: record k
// holds bytes [k * elem_bytes, (k + 1) * elem_bytes) of `elements`, numbers
// of `number_width` bytes (complex values: one part) in the machine's byte
// order, turned into the file's where that differs.
struct RecordRun {
  std::vector<std::byte> head;  // uint32 ndim and the dimensions, file order
  const std::byte* elements = nullptr;
  std::uint64_t elem_bytes = 0;  // per record
  std::uint64_t count = 0;
  std::uint32_t number_width = 1;  // 1, 2, 4 or 8
};

// The head of an array record of `shape` (slowest axis first): uint32 ndim
// and the dimensions in file order (fastest axis first), in the given byte
// order.
std::vector<std::byte> record_head(bool big_endian, std::span<const std::uint32_t> shape);

// A default record as a table made with its rows holds it: a reference
// count of 1 when `counted`, `head`, then `elem_bytes` zero bytes. Empty
// when longer than a journal notes as a pattern (kMaxPatternBytes).
std::vector<std::byte> default_record(bool big_endian, bool counted,
                                      std::span<const std::byte> head, std::uint64_t elem_bytes);

// Whether the record at reference `r` of the array index file `file` can be
// rewritten in place by one of `head` and `elem_bytes` element bytes: a
// reference inside the file, a reference count of 1 where the file carries
// counts, the same head, and the whole record inside the file.
bool record_fits(std::span<const std::byte> file, bool big_endian, std::int64_t r,
                 std::span<const std::byte> head, std::uint64_t elem_bytes);

// record_fits over the mapped array index file `file` for many references
// in mostly ascending order, the words compared read 256 KiB at a time
// from the file at `path` instead of from the mapping: first touches of
// many mapped pages cost more than copying them. Where that file cannot be
// opened or read, the mapping is read instead. Under a flush's journal the
// reads go through it, telling it the default record (count, head, zero
// elements) they expect, so that the records it finds to be default ones
// are journalled without being read again when they are rewritten. From
// the first record on, and again after a window found to hold default
// records to its end, the records that follow are checked ahead by the
// journal in growing ranges (on several threads when long), and those found
// default are answered from the default record itself; a range that does
// not hold them whole goes back to the windows.
class StoredRecords {
 public:
  StoredRecords(std::span<const std::byte> file, bool big_endian,
                const std::filesystem::path& path);

  bool fits(std::int64_t r, std::span<const std::byte> head, std::uint64_t elem_bytes);

  // fits() of every reference of `refs`, those whose records do not fit set
  // to 0 (which never fits). The records while the journal finds default
  // ones are checked one by one as fits() checks them; the others of a long
  // list on up to four threads, each reading windows of its own part of the
  // file (records that are not default ones need not be shown to the
  // journal, which copies them when they are written over anyway).
  void keep_fitting(std::span<std::int64_t> refs, std::span<const std::byte> head,
                    std::uint64_t elem_bytes);

 private:
  // The n bytes at `at`, where a record begins. REQUIRES: at + n <= file_.size().
  const std::byte* bytes_at(std::uint64_t at, std::uint64_t n);

  std::span<const std::byte> file_;
  bool big_endian_;
  std::filesystem::path path_;
  datafile::Journal* journal_ = nullptr;  // the flush's, when there is one
  std::vector<std::byte> fresh_;          // the default record of the last fits()
  UniqueFd fd_;
  // The windows' room, from the huge-page pool: its pages stay faulted in
  // from one flush to the next.
  std::unique_ptr<unsigned char[], HugeDeleter> scratch_;
  std::span<std::byte> window_;  // file bytes from window_at_ on, in scratch_
  std::uint64_t window_at_ = 0;
  // [known_from_, known_to_) holds fresh_ over and over, a record at every
  // byte whose offset modulo its length is known_origin_.
  std::uint64_t known_from_ = 0;
  std::uint64_t known_to_ = 0;
  std::uint64_t known_origin_ = 0;
  std::uint64_t ahead_ = 0;  // the next range checked ahead; 0: windows
  bool counted_ = false;     // the file carries reference counts
};

class ArrayFile {
 public:
  // Prepares the writer for "table.f{seq}i" in `dir`. Only a missing file
  // (ENOENT) starts a new one (version 0, records from offset 16, created on
  // first write); any other failure to open, examine or read an existing
  // file, or a path that is not a regular file, is an error. New records go
  // after the existing file's physical end.
  static Result<ArrayFile, std::string> open(const std::filesystem::path& dir, std::uint32_t seq,
                                             bool big_endian);

  // Appends one record (prefixed with a reference count of 1 when the file
  // carries counts) and gives its offset, the value for the cell. Fails only
  // when the buffer was due to be written and writing failed; the buffer is
  // then kept.
  Result<std::uint64_t, std::string> push(std::span<const std::byte> record);

  // Appends the records of `run` back to back (each with its reference
  // count of 1 where the file carries counts) and gives the offset of the
  // first; record k lies at that offset + k * stride(run). Records of at
  // least kArrayFileDirectElemBytes in the machine's order are written at
  // once, behind the buffer, straight from the elements; others go through
  // the buffer as push() does. Fails when a write fails.
  Result<std::uint64_t, std::string> push_run(const RecordRun& run);

  // Queues `bytes` to replace the record at reference `offset` from its ndim
  // word on. REQUIRES: `bytes` fit the old record.
  void rewrite(std::uint64_t offset, std::vector<std::byte> bytes);

  // Queues the records of `run` to replace run.count records that lie back
  // to back from reference `first` on, record k at first + k * stride(run);
  // finish() writes them in pieces of kArrayFileChunkBytes, or straight from
  // the elements as push_run() does. The elements are borrowed until
  // finish().
  // REQUIRES: the old records have run.head and, where the file carries
  // counts, a count of 1 (it is written again).
  void rewrite_run(std::uint64_t first, RecordRun run);

  // Bytes from one record of `run` to the next: the count word where the
  // file carries counts, the head and the elements.
  std::uint64_t stride(const RecordRun& run) const {
    return (ref_counts_ ? 4 : 0) + run.head.size() + run.elem_bytes;
  }

  // Writes the append buffer at the written end now; nothing when empty.
  Result<void, std::string> write_appended();

  // Opens the file for reading and writing. A file that did not exist is
  // created first with its 16-byte head, exclusively: a file that appeared
  // meanwhile is an error and is never truncated.
  Result<UniqueFd, std::string> file();

  // Writes the pending records, the queued rewrites and the logical length
  // under the write side of the directory's flush gate. Does nothing when
  // nothing is pending and the file exists. On failure, bytes already
  // written stay.
  Result<void, std::string> finish() &&;
  // finish() for a caller that already holds the gate, so that it can write
  // the cells referring to the new records under the same hold.
  // REQUIRES: the caller holds the write side of the directory's flush gate.
  Result<void, std::string> finish_held() &&;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t logical_end() const { return logical_end_; }
  std::uint64_t written_end() const { return written_end_; }
  bool reference_counts() const { return ref_counts_; }
  bool existed() const { return existed_; }

 private:
  ArrayFile() = default;
  Result<void, std::string> write_buffer(int fd);
  // Appends record k of `run` (count word, head, elements) to `out` at `at`.
  void put_record(std::byte* out, const RecordRun& run, std::uint64_t k) const;
  // The default record of `run`'s shape (see ssm::default_record).
  std::vector<std::byte> default_record(const RecordRun& run) const {
    return ssm::default_record(big_endian_, ref_counts_, run.head, run.elem_bytes);
  }
  Result<void, std::string> write_rewrites(int fd);
  // Whether the records of `run` go to the file straight from their
  // elements.
  bool direct(const RecordRun& run) const;
  // Writes the records of `run` (a direct() one) back to back at `at` of
  // `fd`, each call's range first through the journal's hook.
  Result<void, std::string> write_direct(int fd, std::uint64_t at, const RecordRun& run) const;

  // A queued rewrite: `bytes` at `offset`, or the records of `run` from
  // `offset` on when run.count > 0.
  struct Rewrite {
    std::uint64_t offset = 0;
    std::vector<std::byte> bytes;
    RecordRun run;
  };

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::vector<std::byte> buffer_;
  std::vector<Rewrite> rewrites_;
  std::uint64_t logical_end_ = 16;
  std::uint64_t written_end_ = 16;
  bool big_endian_ = false;
  bool ref_counts_ = false;
  bool existed_ = false;
  bool grown_ = false;  // records were written past the logical length found
};

}  // namespace tessaryl::ssm
