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
// The hooks below act on the calling thread's active journal (see
// JournalScope) and only on files of its directory; without one they do
// nothing. Not thread-safe: one journal belongs to one flushing thread (the
// threads check_expecting starts only read the file, and end before it
// returns).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {

inline constexpr const char* kJournalFile = "table.journal";
// The longest period a journal notes as a pattern.
inline constexpr std::uint64_t kMaxPatternBytes = std::uint64_t{1} << 20;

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
                                std::span<const std::byte> period,
                                std::uint64_t period_at) const;
  // Before many pieces of [offset, offset + length) are written, in a file
  // that is mostly holes (a table just made or grown with its rows): saves
  // its holes now, one record each, rather than a record per piece later.
  // The parts holding data are left to before_write of each piece, so that
  // data never written is not copied. Nothing when holes cannot be told.
  Result<void, FileIoError> before_writes_into_holes(int fd, const std::filesystem::path& path,
                                                     std::uint64_t offset, std::uint64_t length);
  // Before the open file `fd` at `path` is cut to `length` bytes or extended.
  Result<void, FileIoError> before_resize(int fd, const std::filesystem::path& path,
                                          std::uint64_t length);
  // Before `path` is created (when it does not exist yet) or opened to be
  // changed; a file that exists is only noted with its length.
  Result<void, FileIoError> before_create(const std::filesystem::path& path);
  // Before `path` is replaced by a rename: the current file is kept under a
  // hidden hard link (or noted as new when there is none).
  Result<void, FileIoError> before_replace(const std::filesystem::path& path);

  // Syncs the journal, so that it reaches the disk before what follows.
  Result<void, FileIoError> sync();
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
    std::uint64_t length = 0;                 // length when first touched
    std::map<std::uint64_t, std::uint64_t> saved;  // saved ranges: start -> end
  };

  Result<void, FileIoError> open_journal();
  Result<FileState*, FileIoError> touch(int fd, const std::filesystem::path& path);
  // Saves the parts of [from, to) not saved yet; those holding `period`
  // over and over from `period_at` on are noted as a pattern.
  Result<void, FileIoError> save_range(int fd, const std::filesystem::path& path, FileState& f,
                                       std::uint64_t from, std::uint64_t to,
                                       std::span<const std::byte> period = {},
                                       std::uint64_t period_at = 0);
  // Whether [from, to) of `fd` holds `pattern` over and over from `from` on.
  Result<bool, FileIoError> holds_pattern(int fd, const std::filesystem::path& path,
                                          std::uint64_t from, std::uint64_t to,
                                          std::span<const std::byte> pattern);
  // The length of the longest start of `bytes` that holds `pattern` over
  // and over from its byte `phase` on: all of them, or the rest of the
  // first period and a whole number of reference_ lengths.
  std::uint64_t pattern_prefix(std::span<const std::byte> bytes, std::span<const std::byte> pattern,
                               std::uint64_t phase = 0);
  // Forgets what was found of [from, to) of the file `name`, which is about
  // to change.
  void forget_checked(const std::string& name, std::uint64_t from, std::uint64_t to);
  // Makes reference_ `pattern` over and over.
  void make_reference(std::span<const std::byte> pattern);
  // Keeps in mind that [at, at + length) of the file `name` holds `period`
  // over and over from `period_at` on.
  void note_checked(const std::string& name, std::span<const std::byte> period, std::uint64_t at,
                    std::uint64_t length, std::uint64_t period_at);
  // Whether read_expecting found all of [from, to) of the file `name` to
  // hold `period` over and over from `period_at` on.
  bool checked(const std::string& name, std::uint64_t from, std::uint64_t to,
               std::span<const std::byte> period, std::uint64_t period_at) const;
  static std::vector<std::byte> record_head(char kind, const std::string& name, std::uint64_t a,
                                            std::uint64_t length);
  // Where the next record goes; the journal takes no other until it is set
  // again behind the record.
  Result<std::uint64_t, FileIoError> claim_end();
  Result<void, FileIoError> append(char kind, const std::string& name, std::uint64_t a,
                                   std::span<const std::byte> payload);
  // A "C" record of bytes [offset, offset + length) of the open file `src`.
  // Saves [from, to) of a file: its holes as zeros, its data copied.
  Result<void, FileIoError> save_large(const std::string& name, int fd,
                                       const std::filesystem::path& path, std::uint64_t from,
                                       std::uint64_t to);
  Result<void, FileIoError> append_copy(const std::string& name, int src,
                                        const std::filesystem::path& src_path,
                                        std::uint64_t offset, std::uint64_t length);
  void remove_backups();

  std::filesystem::path dir_;
  UniqueFd fd_;
  std::uint64_t end_ = 0;  // where the next record goes
  std::map<std::string, FileState> files_;
  std::map<std::string, std::string> backups_;  // file name -> backup name
  bool done_ = false;
  // holds_pattern's buffers, kept from call to call: first touches of fresh
  // pages cost more than the reads they serve.
  std::vector<std::byte> pattern_;    // the pattern last looked for
  std::vector<std::byte> reference_;  // pattern_ over and over
  std::vector<std::byte> window_;     // file bytes read
  std::vector<std::vector<std::byte>> lanes_;  // check_expecting's, one a part
  // What read_expecting and check_expecting found, per file: ranges holding
  // one period, each start -> (end, where the period begins modulo its
  // length), as the file holds them now (written ranges are forgotten).
  // Ranges of one such origin never overlap or touch; no two overlap.
  struct Checked {
    std::vector<std::byte> period;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  std::map<std::string, Checked> checked_;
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

// Rolls back the hot journal of `dir`, if there is one: answers true when a
// journal was rolled back, false when there is none or a live writer holds
// it. Takes the directory's flush gate for writing while it restores files.
Result<bool, FileIoError> recover_journal(const std::filesystem::path& dir);

// Whether `name` may be a journalled file of a table directory: table.dat or
// "table.f...", and the hidden backups of replaced files.
bool journalled_name(const std::string& name);
bool backup_name(const std::string& name);

// The hash that ends each journal record, over the record's bytes before it
// (for tests that forge records).
std::uint64_t journal_record_hash(std::span<const std::byte> record);

}  // namespace tessaryl::datafile
