/*
 * Tests replacing a table file through a hidden sibling: writes collect in a new file, reads
 * through the scope merge them with the old bytes, and commit renames the result over the path.
 * The cases follow one replacement through its possible ends: committed, dropped, rolled back by a
 * journal, left behind by a dead process, or stopped by an injected failure. Each checks the bytes
 * at the path, and nearly all also check that no hidden file stays in the directory. An enclosing
 * journal has the last word, since it can restore the former file even after the rename.
 */
#include "core/datafile/fresh_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_fault.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::datafile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The span only views the caller's characters, so a temporary string passed here lasts just until
// the end of the full expression that makes the call.
std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::vector<std::string> hidden_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with(".")) out.push_back(e.path().filename());
  return out;
}

// Gives 0 when the path cannot be stat'ed.
std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(FreshFile, WritesGoToANewFileThatKeepsTheBytesNotWritten) {
  TempDir dir;
  const fs::path path = dir.path() / "table.f0";
  write_file(path, "0123456789abcdefghij");
  const std::uint64_t before = inode(path);
  // Declared outside the scope below, so the replacement outlives it and can still be committed
  // once writes are no longer diverted.
  std::vector<std::unique_ptr<FreshFile>> files;
  auto opened = FreshFile::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  files.push_back(std::move(opened).value());
  {
    FreshScope scope(files);
    auto fd = grow::open_rw(path);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(grow::write_at(fd->get(), path, 2, as_bytes("XYZ")));
    std::string gathered_a = "PQ", gathered_b = "R";
    std::vector<iovec> iov{{gathered_a.data(), 2}, {gathered_b.data(), 1}};
    // Offsets 18 and 19 replace "ij" with "PQ", and "R" lands at offset 20, taking the length from
    // 20 to 21.
    ASSERT_TRUE(grow::write_gathered_at(fd->get(), path, 18, iov));  // grows the file by one
    // Reads see this flush's bytes where it wrote, the old ones elsewhere.
    std::string got(21, '?');
    auto r = grow::read_exact_at(fd->get(), path, 0, std::as_writable_bytes(std::span(got)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(got, "01XYZ56789abcdefghPQR");
    // One byte more than the 21 the file now has, so an exact read must fail instead of returning
    // a short count.
    std::string past(22, '?');
    EXPECT_FALSE(grow::read_exact_at(fd->get(), path, 0, std::as_writable_bytes(std::span(past))));
    // Not yet in place: the old file is untouched.
    EXPECT_EQ(read_file(path), "0123456789abcdefghij");
  }
  EXPECT_EQ(fresh_for(path), nullptr);
  ASSERT_TRUE(files[0]->commit());
  EXPECT_EQ(read_file(path), "01XYZ56789abcdefghPQR");
  // Old and new file exist side by side until the rename, so their inode numbers must differ; an
  // equal one would mean the old file was overwritten in place.
  EXPECT_NE(inode(path), before);
  files.clear();
  EXPECT_TRUE(hidden_files(dir.path()).empty());
}

TEST(FreshFile, DroppedUncommittedLeavesTheOldFileAndNoLitter) {
  TempDir dir;
  const fs::path path = dir.path() / "table.f0_TSM0";
  write_file(path, std::string(5000, 'a'));
  {
    auto f = FreshFile::open(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(10, as_bytes("new")));
    EXPECT_EQ(hidden_files(dir.path()).size(), 1u);
  }
  EXPECT_EQ(read_file(path), std::string(5000, 'a'));
  EXPECT_TRUE(hidden_files(dir.path()).empty());
}

// The replacement is committed inside the journal's scope, so the rename has already happened when
// the journal undoes it.
TEST(FreshFile, JournalRollsTheReplacementBack) {
  TempDir dir;
  const fs::path path = dir.path() / "table.f1";
  write_file(path, std::string(100, 'o'));
  {
    Journal journal(dir.path());
    JournalScope scope(journal);
    auto f = FreshFile::open(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(0, as_bytes(std::string(100, 'n'))));
    ASSERT_TRUE((*f)->commit());
    EXPECT_EQ(read_file(path), std::string(100, 'n'));
    ASSERT_TRUE(journal.roll_back());
  }
  EXPECT_EQ(read_file(path), std::string(100, 'o'));
  EXPECT_TRUE(hidden_files(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / kJournalFile));
}

TEST(FreshFile, AWriterKilledAfterTheRenameLeavesTheFormerFile) {
  TempDir dir;
  const fs::path path = dir.path() / "table.f1";
  write_file(path, std::string(64, 'o'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* journal = new Journal(dir.path());  // never destroyed: the process dies
    JournalScope scope(*journal);
    auto f = FreshFile::open(path);
    // The child reports through its exit status, and _exit runs no destructors, so the journal is
    // neither committed nor rolled back.
    const bool done = f && (*f)->write(0, as_bytes(std::string(64, 'n'))) && (*f)->commit();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path), std::string(64, 'n'));  // renamed, not committed
  auto recovered = recover_journal(dir.path());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(*recovered);
  EXPECT_EQ(read_file(path), std::string(64, 'o'));
}

TEST(FreshFile, FailedWritesAndCommitsReportTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "table.f2";
  write_file(path, "old bytes");
  // Both rounds share one file without rewriting it, because a failed round must leave the old
  // bytes for the next.
  for (const bool fail_commit : {false, true}) {
    auto f = FreshFile::open(path);
    ASSERT_TRUE(f);
    // The armed number is how many steps pass before the fault: 0 fails the write itself, 1 lets
    // the write through and fails the commit.
    write_fault::arm(fail_commit ? 1 : 0);
    auto w = (*f)->write(0, as_bytes("new"));
    // After a failed write the commit is skipped and c is a placeholder success, so a write
    // failing in the commit round trips the assertion below.
    auto c = w ? (*f)->commit() : Result<void, FileIoError>(ok);
    write_fault::disarm();
    const auto& err = fail_commit ? c : w;
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message().find("table.f2"), std::string::npos);
  }
  EXPECT_EQ(read_file(path), "old bytes");
  EXPECT_TRUE(hidden_files(dir.path()).empty());
}

TEST(FreshFile, OpenRefusesWhatIsNotARegularFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "table.f0");
  EXPECT_FALSE(FreshFile::open(dir.path() / "table.f0"));
  EXPECT_FALSE(FreshFile::open(dir.path() / "table.f9"));
  write_file(dir.path() / "target", "x");
  // The link's target is a regular file, so the refusal shows that open judges the link itself and
  // does not follow it.
  fs::create_symlink(dir.path() / "target", dir.path() / "table.f1");
  EXPECT_FALSE(FreshFile::open(dir.path() / "table.f1"));
  EXPECT_TRUE(hidden_files(dir.path()).empty());
}

}  // namespace
}  // namespace tessaryl::datafile
