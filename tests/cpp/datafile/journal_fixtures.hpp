// Fixtures shared by the journal's tests: directories seeded with table
// files, writers that die with their journal hot, files of default array
// records, and a reader of the journal's records as the format lays them out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_atomic.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::datafile::journal_testing {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs `steps` in a child that dies with its journal hot; the child's exit
// status must be 0.
template <class F>
inline void in_dying_child(const fs::path& dir, F steps) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* journal = new Journal(dir);  // never destroyed: the process dies
    JournalScope scope(*journal);
    ::_exit(steps(*journal) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rolls back the hot journal a dead writer left in `dir`.
inline void expect_recovered(const fs::path& dir) {
  auto recovered = recover_journal(dir);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(*recovered);
}

inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read_file(e.path());
  return out;
}

inline std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

inline void seed(const fs::path& dir) {
  write_file(dir / "table.dat", "old dat");
  write_file(dir / "table.f0", "0123456789");
  write_file(dir / "table.f1", "abcdef");
  write_file(dir / "table.lock", "lock");
}

// Every kind of step a flush takes, through the hooks of the writers that
// take them: overlapping overwrites, an append, a cut, a replacement by
// rename (twice), a new file, and a file outside the table's names.
inline void take_steps(const fs::path& dir) {
  const int f0 = ::open((dir / "table.f0").c_str(), O_RDWR);
  ASSERT_GE(f0, 0);
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 2, as_bytes("XYZ")));
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 8, as_bytes("appended")));
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 0, as_bytes("#######")));
  ::close(f0);

  const int f1 = ::open((dir / "table.f1").c_str(), O_RDWR);
  ASSERT_GE(f1, 0);
  Journal* j = journal_for(dir / "table.f1");
  ASSERT_NE(j, nullptr);
  ASSERT_TRUE(j->before_resize(f1, dir / "table.f1", 2));
  ASSERT_EQ(::ftruncate(f1, 2), 0);
  ::close(f1);

  ASSERT_TRUE(write_atomic(dir / "table.dat", as_bytes("new dat")));
  ASSERT_TRUE(write_atomic(dir / "table.dat", as_bytes("newer dat")));
  ASSERT_TRUE(write_atomic(dir / "table.f0i", as_bytes("new file")));
  ASSERT_TRUE(j->before_create(dir / "table.f2_TSM0"));
  write_file(dir / "table.f2_TSM0", "tiles");
  ASSERT_TRUE(write_atomic(dir / "table.lock", as_bytes("lock 2")));
}

// A file of array records as a table made with its rows holds them: a
// 16-byte head, then default records (a count, the shape words, zero
// elements) of a stride that does not divide a page.
constexpr std::size_t kStride = 1036;
constexpr std::size_t kRecords = 120;

inline std::string default_record() {
  std::string r(kStride, '\0');
  r[0] = 1;     // reference count
  r[4] = 2;     // ndim
  r[8] = 0x10;  // shape
  r[12] = 0x3F;
  return r;
}

inline std::string records_file() {
  std::string s(16, 'h');
  for (std::size_t k = 0; k < kRecords; ++k) s += default_record();
  return s;
}

// Writes records_file() at `path`, its byte at `changed` (when not negative)
// xor'ed with `mask`, and gives what was written.
inline std::string write_records_file(const fs::path& path, std::ptrdiff_t changed, char mask) {
  std::string s = records_file();
  if (changed >= 0) s[static_cast<std::size_t>(changed)] ^= mask;
  write_file(path, s);
  return s;
}

inline std::span<const std::byte> period() {
  static const std::string r = default_record();
  return as_bytes(r);
}

// The records of a journal as the format lays them out: kind, name length
// (uint32), argument and payload length (uint64), name, payload, hash.
struct JournalRecord {
  char kind;
  std::size_t at;  // of the record
  std::size_t payload_at;
  std::size_t payload_len;
  std::size_t end;  // behind its hash
};

inline std::vector<JournalRecord> journal_records(const std::string& j) {
  std::vector<JournalRecord> out;
  for (std::size_t at = 16; at + 21 <= j.size();) {
    std::uint32_t name = 0;
    std::uint64_t len = 0;
    std::memcpy(&name, j.data() + at + 1, 4);
    std::memcpy(&len, j.data() + at + 13, 8);
    const std::size_t end = at + 21 + name + len + 8;
    if (end > j.size()) break;
    out.push_back({j[at], at, at + 21 + name, static_cast<std::size_t>(len), end});
    at = end;
  }
  return out;
}

inline int count_kind(const std::string& j, char kind) {
  int n = 0;
  for (const JournalRecord& r : journal_records(j)) n += r.kind == kind;
  return n;
}

}  // namespace tessaryl::datafile::journal_testing
