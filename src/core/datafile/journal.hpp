// Journal: the rollback journal that makes a flush in place atomic. Before a
// flush overwrites, truncates, replaces or creates a file of the table
// directory, the journal saves what is needed to undo that step ("table.journal"
// beside table.dat); removing the journal commits the flush. A flush that fails
// rolls its journal back at once; a journal left by a writer that died (hot)
// is rolled back by the next open or writer of the table.
//
// A live writer holds flock(LOCK_EX) on its journal for as long as it exists,
// so that a journal nobody holds is hot. The journal appears under its name
// already locked (a locked temporary file hard-linked into place), and a
// recoverer checks after locking that the name still leads to the file it
// locked, so a journal rolled back and removed by another process is never
// rolled back twice.
//
// Appended bytes cost nothing to journal: the file's former length is kept
// and the file is cut back to it. Replaced files are kept under a hidden hard
// link. Ranges that hold one short pattern over and over (default array
// records) are noted as the pattern once it is checked. Records carry a
// hash, so a record cut short by a kill or a full disk (whose step was
// therefore never taken) ends the journal; a record that lies whole in the
// journal but is damaged, or a pattern record naming a range the file did
// not hold, is an error, and the journal is left for inspection.
//
// A flush that knows which ranges it is about to overwrite can hand them to
// save_ahead: the journal then saves them in a few jobs (half the cores at
// most) on threads that the process keeps from flush to flush, piece by
// piece in the order given, while the flush writes the pieces saved
// already, so that copying the old bytes and writing the new ones overlap.
// Each job copies into a side file of its own (one file takes one writer
// at a time) and notes its pieces in the journal once their bytes are whole
// there. A hook for bytes not saved yet waits for
// them, so no byte is written before it is saved, as without the threads.
//
// Its parts: the byte format (journal_format), rolling back
// (journal_rollback), the saving threads (journal_ahead, saving_threads),
// the check for periods (period_match, checked_periods) and the sets of
// ranges it keeps (byte_ranges).
//
// The hooks below act on the calling thread's active journal (see
// JournalScope) and only on files of its directory; without one they do
// nothing. One journal belongs to one flushing thread: its calls come from
// that thread alone (the threads check_expecting and save_ahead start work
// under the journal's own lock, and end before it returns or commits).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/byte_ranges.hpp"
#include "core/datafile/checked_periods.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal_format.hpp"
#include "core/datafile/journal_rollback.hpp"
#include "core/datafile/period_match.hpp"

namespace tessaryl::datafile {

class Journal {
 public:
  explicit Journal(std::filesystem::path dir);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // A journal neither committed nor rolled back is rolled back.
  ~Journal();

  const std::filesystem::path& dir() const { return dir_; }
  // Whether any step was journalled (the journal file exists).
  bool started() const { return fd_.valid(); }

  // Before bytes [offset, offset + length) of the open file `fd` at `path`
  // are written: saves those of its bytes that the file held when the flush
  // first touched it and that are not saved yet.
  Result<void, FileIoError> before_write(int fd, const std::filesystem::path& path,
                                         std::uint64_t offset, std::uint64_t length);
  // before_write of a range that the caller expects to hold `period` over
  // and over from `offset` on (the default records of a file made with its
  // rows, say): a part not saved yet that is found to hold just that is
  // noted as the period and its length rather than copied; any other part is
  // saved as before_write saves it. Periods longer than kMaxPatternBytes, or
  // empty, are not looked for.
  Result<void, FileIoError> before_write_expecting(int fd, const std::filesystem::path& path,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   std::span<const std::byte> period);
  // Reads bytes [at, at + out.size()) of the open file `fd` at `path` into
  // `out`, for a caller that may overwrite them in this flush; false when
  // the file ends first. Where they hold `period` over and over, a period
  // beginning at `period_at` (and so every whole number of periods before
  // or after it), the journal keeps that in mind, so that
  // before_write_expecting of them with that period notes it without
  // reading them again. Sound while every write of the file goes through
  // this journal's hooks, as every write of a journalled file does.
  Result<bool, FileIoError> read_expecting(int fd, const std::filesystem::path& path,
                                           std::uint64_t at, std::span<std::byte> out,
                                           std::span<const std::byte> period,
                                           std::uint64_t period_at);
  // Checks bytes [at, at + length) of the open file `fd` at `path` for
  // `period` over and over, a period beginning at `period_at`, and keeps in
  // mind what holds it as read_expecting does, without handing the bytes
  // out. Long ranges are checked in parts on up to four threads, each
  // reading through a small buffer of its own. Gives the length of the
  // range's start found to hold the period: short of the first byte that
  // does not, by less than a few hundred KiB, or of the file's end. Nothing
  // is checked (0) without a period, or for a file that is not this
  // journal's.
  Result<std::uint64_t, FileIoError> check_expecting(int fd, const std::filesystem::path& path,
                                                     std::uint64_t at, std::uint64_t length,
                                                     std::span<const std::byte> period,
                                                     std::uint64_t period_at);
  // Where the range that read_expecting or check_expecting found to hold
  // `period` from `period_at` on, in the file at `path`, ends when it holds
  // byte `at`; `at` itself when none does.
  std::uint64_t checked_through(const std::filesystem::path& path, std::uint64_t at,
                                std::span<const std::byte> period, std::uint64_t period_at) const;
  // Before many pieces of [offset, offset + length) are written, in a file
  // that is mostly holes (a table just made or grown with its rows): saves
  // its holes now, one record each, rather than a record per piece later.
  // The parts holding data are left to before_write of each piece, so that
  // data never written is not copied. Nothing when holes cannot be told.
  Result<void, FileIoError> before_writes_into_holes(int fd, const std::filesystem::path& path,
                                                     std::uint64_t offset, std::uint64_t length);
  // Before the caller writes `ranges` [start, end) of the open file `fd` at
  // `path`, in that order: saves them as before_write would (with a period,
  // as before_write_expecting would, the period beginning at `period_at`) on
  // the journal's saving threads, a piece at a time, while the caller goes
  // on. The hooks wait for the pieces they touch, and fail with the threads'
  // error when one failed before they were saved. Calls queue their ranges
  // behind those of earlier ones. Plans shorter than a few MiB, and all when
  // no thread can be started, are left to the hooks.
  Result<void, FileIoError> save_ahead(
      int fd, const std::filesystem::path& path,
      std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges,
      std::span<const std::byte> period = {}, std::uint64_t period_at = 0);
  // Before the open file `fd` at `path` is cut to `length` bytes or extended.
  Result<void, FileIoError> before_resize(int fd, const std::filesystem::path& path,
                                          std::uint64_t length);
  // Before `path` is created (when it does not exist yet) or opened to be
  // changed; a file that exists is only noted with its length.
  Result<void, FileIoError> before_create(const std::filesystem::path& path);
  // Before `path` is replaced by a rename: the current file is kept under a
  // hidden hard link (or noted as new when there is none).
  Result<void, FileIoError> before_replace(const std::filesystem::path& path);

  // Commits: removes the journal, then the kept files. Errors after the
  // journal is gone are ignored (the kept files are swept later).
  Result<void, FileIoError> commit();
  // Undoes every journalled step and removes the journal. On failure the
  // journal stays, hot, for the next open or writer.
  Result<void, FileIoError> roll_back();

 private:
  enum class State { Known, New, Replaced };
  struct FileState {
    State state = State::Known;
    std::uint64_t length = 0;  // length when first touched
    Ranges saved;              // saved ranges
  };

  // Buffers for reading and checking file bytes, one set a thread, kept
  // from call to call: first touches of fresh pages cost more than the
  // reads they serve.
  struct Scratch {
    PeriodBuffers period;
    std::vector<std::byte> copy;  // old bytes on their way into the journal
  };
  // A side file of the journal: a saving thread's, holding the bytes its
  // "E" records name.
  struct Side {
    UniqueFd fd;
    std::string name;
    std::uint64_t end = 0;  // bytes written
    bool named = false;     // by a record in the journal
  };
  // A record prepared without the lock, appended with it.
  struct Prepared {
    char kind;
    std::uint64_t arg;
    std::vector<std::byte> payload;
  };
  struct Ahead;  // the saving thread's plan and state

  // The journal's lock, taken by every public call. A saving thread takes it
  // to pick a piece and to append its records, not while it copies; it
  // starts no piece while a caller waits for the lock.
  std::unique_lock<std::mutex> hold() const;
  // Waits, with `lock` released meanwhile, until the saving thread has no
  // piece of [from, to) of the file `name` left to save; the thread's error
  // when it failed first.
  Result<void, FileIoError> await_ahead(std::unique_lock<std::mutex>& lock, const std::string& name,
                                        std::uint64_t from, std::uint64_t to);
  // Stops the saving thread after its current piece and drops its plan.
  void stop_ahead();
  // Saving thread k: takes pieces of the plan until none is left.
  void run_ahead(std::size_t k);
  // The records that save [a, b) of the open file `fd` at `path`, as
  // put_saved() writes them, but with the data copied into `side` ("E"
  // records), and the holes told by `holding` (where the file may hold
  // data, ascending) rather than by the file system. Changes nothing of the
  // journal, so that the saving threads run it without the lock.
  Result<void, FileIoError> prepare_saved(
      std::vector<Prepared>& out, Side& side, int fd, const std::filesystem::path& path,
      std::uint64_t a, std::uint64_t b, std::span<const std::byte> period, std::uint64_t period_at,
      bool known, std::span<const std::pair<std::uint64_t, std::uint64_t>> holding,
      Scratch& scratch) const;
  Result<void, FileIoError> write_hook(int fd, const std::filesystem::path& path,
                                       std::uint64_t offset, std::uint64_t length);
  Result<void, FileIoError> open_journal();
  Result<FileState*, FileIoError> touch(int fd, const std::filesystem::path& path);
  // The parts of [from, to) of `f` (within its former length) not saved yet.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps(const FileState& f,
                                                                   std::uint64_t from,
                                                                   std::uint64_t to);
  // Saves the parts of [from, to) not saved yet; those holding `period`
  // over and over from `period_at` on are noted as a pattern.
  Result<void, FileIoError> save_range(int fd, const std::filesystem::path& path, FileState& f,
                                       std::uint64_t from, std::uint64_t to,
                                       std::span<const std::byte> period = {},
                                       std::uint64_t period_at = 0);
  // Whether read_expecting or check_expecting found [a, b) of the file
  // `name` to hold `period` from `period_at` on, long enough to be noted as
  // it.
  bool known_pattern(const std::string& name, std::uint64_t a, std::uint64_t b,
                     std::span<const std::byte> period, std::uint64_t period_at) const;
  // Where the next record goes; the journal takes no other until it is set
  // again behind the record. Waits while the saving thread writes records.
  Result<std::uint64_t, FileIoError> claim_end();
  Result<void, FileIoError> append(char kind, const std::string& name, std::uint64_t a,
                                   std::span<const std::byte> payload);
  // The writers of records at `at` of the journal, a position claimed for
  // them, which they move behind what they wrote. They change nothing else
  // of the journal, so that the saving thread runs them without the lock.
  Result<void, FileIoError> put_record(std::uint64_t& at, char kind, const std::string& name,
                                       std::uint64_t a, std::span<const std::byte> payload) const;
  // A "C" record of bytes [offset, offset + length) of the open file `src`.
  Result<void, FileIoError> put_copy(std::uint64_t& at, const std::string& name, int src,
                                     const std::filesystem::path& src_path, std::uint64_t offset,
                                     std::uint64_t length, Scratch& scratch) const;
  // The records that save [a, b) of the open file `fd` at `path`: the
  // period as a pattern where it holds from `period_at` on (`known`: found
  // before), holes as zeros, data copied.
  Result<void, FileIoError> put_saved(std::uint64_t& at, const std::string& name, int fd,
                                      const std::filesystem::path& path, std::uint64_t a,
                                      std::uint64_t b, std::span<const std::byte> period,
                                      std::uint64_t period_at, bool known, Scratch& scratch) const;
  void remove_backups();

  std::filesystem::path dir_;
  UniqueFd fd_;
  std::uint64_t end_ = 0;  // where the next record goes
  std::map<std::string, FileState> files_;
  std::map<std::string, std::string> backups_;  // file name -> backup name
  std::vector<Side> sides_;                     // of saving threads that ended
  bool done_ = false;
  Scratch scratch_;                            // the flushing thread's
  std::vector<std::vector<std::byte>> lanes_;  // check_expecting's, one a part
  // What read_expecting and check_expecting found to hold a period, as
  // the files hold it now (written ranges are forgotten).
  CheckedPeriods checked_;

  mutable std::mutex mutex_;
  // Callers waiting for mutex_, or for room to append: the saving thread
  // starts no piece while there are any.
  mutable std::atomic<std::uint32_t> wanting_{0};
  std::atomic<std::uint32_t> progress_{0};  // bumped after each piece saved ahead
  std::unique_ptr<Ahead> ahead_;
};

// Makes `journal` the calling thread's active journal while it lives.
class JournalScope {
 public:
  explicit JournalScope(Journal& journal);
  JournalScope(const JournalScope&) = delete;
  JournalScope& operator=(const JournalScope&) = delete;
  ~JournalScope();

 private:
  Journal* previous_;
};

// The calling thread's active journal when `path` is a file of its
// directory; nullptr otherwise.
Journal* journal_for(const std::filesystem::path& path);

// Whether `fd`, an open journal file, is one that a Journal of this process
// holds (its lock then says nothing about another writer).
bool held_by_this_process(int fd);

}  // namespace tessaryl::datafile
