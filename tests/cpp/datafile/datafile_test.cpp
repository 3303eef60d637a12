/*
 * Tests mapped files and the ways of writing them against a real temporary directory. Buffer and
 * GrowingBuffer are checked by changing the file underneath and comparing what the mapping shows
 * before and after. The atomic writers are checked by what the directory holds afterwards: the
 * target with its old or new bytes, and no temporary beside it. Several of those tests foresee the
 * temporary's name from next_write_seq and tmp_name, so they need that nothing else in the process
 * writes atomically meanwhile.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/datafile/buffer.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/growing_buffer.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/datafile/write_atomic.hpp"
#include "testing/bytes.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::datafile {
namespace {

namespace fs = std::filesystem;
using testing::bytes;

using testing::TempDir;

using testing::read_file;
using testing::write_file;

// Copies by length, so NUL bytes are kept and the string outlives the mapping.
std::string text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lists one level only, and includes names that start with a dot, so a temporary left behind makes
// a comparison fail.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// The temporary name write_atomic uses for `name` with sequence number n.
std::string tmp_name(std::string_view name, std::uint64_t n) {
  // For "table.dat", process 42 and number 7 this gives ".table.dat.tessaryl-tmp-42-7". It has to
  // match the name the writer builds, or the planted files below would block nothing.
  return fmt::format(".{}.tessaryl-tmp-{}-{}", name, ::getpid(), n);
}

// Only EBADF means closed. Descriptor numbers are reused, so ask before anything else opens a
// file.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// GoogleTest builds a new fixture for each test, so each starts with its own directory and may
// reuse short names such as "f".
class DataFileTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path at(std::string_view name) const { return tmp_.path() / name; }
};

// --- Buffer -----------------------------------------------------------------

TEST_F(DataFileTest, FromFileMapsWholeFileOrErrsAndAlwaysClosesTheDescriptor) {
  // The empty file is a case of its own because mmap refuses a length of zero; it must still give
  // a valid, empty buffer.
  write_file(at("data"), "hello, mapped world");
  write_file(at("zero"), "");
  struct Case {
    const char* name;
    int flags;
    bool ok;
    std::string content;
  };
  const Case cases[] = {
      {"data", O_RDONLY, true, "hello, mapped world"},
      {"zero", O_RDONLY, true, ""},
      {".", O_RDONLY | O_DIRECTORY, false, ""},  // a directory cannot be mapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain number is kept because UniqueFd takes over ownership, and the test needs it to ask
    // whether the descriptor was closed, on failure as well as on success.
    const int raw = ::open(at(c.name).c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    auto buf = Buffer::from_file(UniqueFd(raw));
    EXPECT_FALSE(fd_is_open(raw));
    ASSERT_EQ(buf.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(buf.error().code, 0);
      continue;
    }
    EXPECT_EQ(text(buf->bytes()), c.content);
    EXPECT_EQ(buf->empty(), c.content.empty());
    EXPECT_TRUE(buf->drop_pages());            // nothing to do for an empty buffer
    EXPECT_EQ(text(buf->bytes()), c.content);  // pages come back from the file
  }
}

// A default UniqueFd holds no descriptor, and the failure is reported as an error value with the
// system's own code.
TEST_F(DataFileTest, FromFileOnClosedDescriptorIsBadFile) {
  auto buf = Buffer::from_file(UniqueFd());
  ASSERT_FALSE(buf);
  EXPECT_EQ(buf.error().code, EBADF);
}

// Goes through move construction and then move assignment. Reading `a` afterwards is deliberate: a
// moved-from buffer must report no bytes rather than keep pointing at the mapping that `b` now
// owns.
TEST_F(DataFileTest, MovedBufferKeepsMappingAndSourceBecomesEmpty) {
  write_file(at("data"), "abc");
  auto opened = Buffer::open(at("data"));
  ASSERT_TRUE(opened);
  Buffer a = std::move(*opened);
  Buffer b;
  b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.bytes().size(), 0u);
  EXPECT_EQ(text(b.bytes()), "abc");
}

// The two ways of changing a file differ for a reader. pwrite alters the file that is mapped, so
// "abcdef" becomes "abXYef" in the buffer; write_atomic puts another file under the name, so the
// old mapping keeps its bytes until the path is opened again.
TEST_F(DataFileTest, InPlaceWritesShowThroughMappingButAtomicReplacementDoesNot) {
  write_file(at("t.dat"), "abcdef");
  auto buf = Buffer::open(at("t.dat"));
  ASSERT_TRUE(buf);

  const int fd = ::open(at("t.dat").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XY", 2, 2), 2);
  ::close(fd);
  EXPECT_EQ(text(buf->bytes()), "abXYef");

  ASSERT_TRUE(write_atomic(at("t.dat"), bytes("new content")));
  EXPECT_EQ(text(buf->bytes()), "abXYef");
  auto fresh = Buffer::open(at("t.dat"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(text(fresh->bytes()), "new content");
}

// --- GrowingBuffer ------------------------------------------------------------

// Appends `s` to the file at `p`, as a flush in place does.
void append_file(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary | std::ios::app) << s;
}

TEST_F(DataFileTest, GrowingBufferFollowsAppendsAndKeepsBytesHandedOut) {
  write_file(at("f"), "head");
  auto opened = GrowingBuffer::open(at("f"));
  ASSERT_TRUE(opened);
  // Held by const reference: following the file is a const operation, although it changes what
  // bytes() returns.
  const GrowingBuffer& buf = *opened;
  ASSERT_TRUE(buf.has_file());
  const std::span<const std::byte> first = buf.bytes();
  EXPECT_EQ(text(first), "head");

  append_file(at("f"), "+1");
  EXPECT_EQ(text(buf.bytes()), "head");  // until followed
  ASSERT_TRUE(buf.follow());
  EXPECT_EQ(text(buf.bytes()), "head+1");
  // Outgrown mappings stay: what was handed out before still reads.
  std::string all = "head+1";
  // The pieces double from 1000 bytes to 2048000, which brings the file to 4095006 bytes, so the
  // mapping has to be outgrown on the way. The mapping may be longer than the bytes followed so
  // far, hence the comparison with >= below.
  for (int i = 0; i < 12; ++i) {
    const std::string more(std::size_t{1000} << i, static_cast<char>('a' + i));
    append_file(at("f"), more);
    all += more;
    ASSERT_TRUE(buf.follow());
    ASSERT_EQ(text(buf.bytes()), all);
    ASSERT_EQ(buf.buffer()->bytes().data(), buf.bytes().data());
    ASSERT_GE(buf.buffer()->size(), buf.bytes().size());
  }
  EXPECT_EQ(text(first), "head");
  // A rolled-back flush cuts the file back.
  ASSERT_EQ(::truncate(at("f").c_str(), 5), 0);
  // Following also goes backwards: bytes() shrinks to the five bytes left. Spans from before the
  // cut must not be read past the new end, as touching a mapped page wholly beyond the end of a
  // file raises SIGBUS.
  ASSERT_TRUE(buf.follow());
  EXPECT_EQ(text(buf.bytes()), "head+");
}

// Without a file, follow() succeeds and does nothing. An attached empty file has no bytes either,
// so has_file() is what tells the two states apart.
TEST_F(DataFileTest, GrowingBufferOfNoFileTakesOneUpOnce) {
  const GrowingBuffer none;
  EXPECT_FALSE(none.has_file());
  EXPECT_TRUE(none.bytes().empty());
  EXPECT_EQ(none.buffer(), nullptr);
  EXPECT_TRUE(none.follow());
  EXPECT_FALSE(none.has_file());

  write_file(at("f"), "");
  auto taken = none.attach(UniqueFd(::open(at("f").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_TRUE(none.has_file());
  EXPECT_TRUE(none.bytes().empty());
  write_file(at("g"), "other");
  // A second attach is no error but answers false, and the first file stays: the append to "f"
  // below is still seen, and "other" never shows up.
  taken = none.attach(UniqueFd(::open(at("g").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  append_file(at("f"), "grown");
  ASSERT_TRUE(none.follow());
  EXPECT_EQ(text(none.bytes()), "grown");

  EXPECT_EQ(GrowingBuffer::open(at("missing")).error().sys().code, ENOENT);
}

// The error keeps the path and the system code apart, so callers can test the code without taking
// the message to pieces.
TEST_F(DataFileTest, OpenFailureNamesThePath) {
  const fs::path missing = at("missing.dat");
  auto buf = Buffer::open(missing);
  ASSERT_FALSE(buf);
  EXPECT_EQ(buf.error().path(), missing);
  EXPECT_EQ(buf.error().sys().code, ENOENT);
  EXPECT_EQ(buf.error().message(), missing.native() + ": No such file or directory");
}

TEST(FileIoError, MessageIsPathThenSystemText) {
  const FileIoError e("/data/t/table.f0", SysError::from_errno(EACCES));
  EXPECT_EQ(e.message(), "/data/t/table.f0: Permission denied");
}

// --- write_atomic -------------------------------------------------------------

TEST_F(DataFileTest, WriteAtomicLeavesOnlyTheTargetWithTheNewBytes) {
  // The pattern repeats every 251 bytes, which divides no power of two, so a chunk lost or written
  // at the wrong place would show. The odd 17 bytes keep the size off a round boundary.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  struct Case {
    const char* what;
    bool exists_before;
    std::string content;
    Durability durability;
  };
  const Case cases[] = {
      {"new file", false, "fresh", Durability::None},
      {"replace", true, "replaced", Durability::None},
      {"replace with fsync", true, "synced", Durability::Fsync},
      {"empty", true, "", Durability::Fsync},
      {"large", true, big, Durability::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir.path() / "table.dat";
    // At 15 bytes this is longer than the small replacements, so a target overwritten in place
    // without being cut would keep a visible tail.
    if (c.exists_before) write_file(target, "old old old old");
    ASSERT_TRUE(write_atomic(target, bytes(c.content), c.durability));
    EXPECT_EQ(read_file(target), c.content);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"table.dat"});
  }
}

TEST_F(DataFileTest, UnsyncedReplacementLeavesOnlyTheTargetAndOldReadersTheirBytes) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  struct Case {
    const char* what;
    bool exists_before;
    std::string content;
  };
  const Case cases[] = {
      {"new file", false, "fresh"},
      {"replace", true, "replaced"},
      {"empty", true, ""},
      {"large", true, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir.path() / "table.f0";
    UniqueFd old;
    if (c.exists_before) {
      write_file(target, "old bytes");
      // Opened before the replacement, to stand for a reader that is still at work when the name
      // changes hands.
      old.reset(::open(target.c_str(), O_RDONLY));
      ASSERT_TRUE(old.valid());
    }
    // The caller fills the temporary through its descriptor. A short write is turned into EIO
    // here, because the writer only learns of trouble from the returned result.
    const auto r = write_atomic_unsynced(target, [&](int fd) -> Result<void, SysError> {
      if (::write(fd, c.content.data(), c.content.size()) != static_cast<ssize_t>(c.content.size()))
        return Err(SysError::from_errno(EIO));
      return ok;
    });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(target), c.content);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"table.f0"});
    if (old.valid()) {
      char got[16] = {};
      // The nine bytes are all of "old bytes"; the zeroed array ends the string after them.
      EXPECT_EQ(::pread(old.get(), got, sizeof got, 0), 9);
      EXPECT_EQ(std::string(got), "old bytes");
    }
  }
}

TEST_F(DataFileTest, UnsyncedReplacementOfADirectoryOrAFailedFillChangesNothing) {
  fs::create_directory(at("sub"));
  write_file(at("sub") / "inner", "kept");
  write_file(at("f"), "former");
  const auto fill = [](int fd) -> Result<void, SysError> {
    return ::write(fd, "x", 1) == 1 ? Result<void, SysError>(ok) : Err(SysError::from_errno(EIO));
  };
  const auto r = write_atomic_unsynced(at("sub"), fill);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EISDIR);
  // The fill writes part of its data and then reports a full disk. Its code must come back
  // unchanged, "f" must keep "former", and the half-filled temporary must be gone.
  const auto failed = write_atomic_unsynced(at("f"), [](int fd) -> Result<void, SysError> {
    (void)::write(fd, "partial", 7);
    return Err(SysError::from_errno(ENOSPC));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOSPC);
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"f", "sub"}));
  EXPECT_EQ(entries(at("sub")), std::set<std::string>{"inner"});
  EXPECT_EQ(read_file(at("sub") / "inner"), "kept");
  EXPECT_EQ(read_file(at("f")), "former");
}

// --- StreamWriter -------------------------------------------------------------

// Pieces handed on in every way (room filled in place, small and large
// pieces, copies from another file, here and on another file system where
// there is one) come out back to back, whole.
TEST_F(DataFileTest, StreamWriterWritesEveryPieceInOrder) {
  std::string source(700000, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 13 % 241);
  std::vector<fs::path> sources{at("src")};
  const fs::path shm = fmt::format("/dev/shm/tessaryl-test-{}", ::getpid());
  // Cleans up the shared-memory directory even when an ASSERT returns early. The error_code
  // overload keeps the destructor from throwing, and a directory that was never made is no
  // problem.
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{shm};
  std::error_code ec;
  // Where the directory cannot be made, the test goes on with the one source in its own directory.
  if (fs::create_directory(shm, ec)) sources.push_back(shm / "src");
  for (const fs::path& src_path : sources) {
    SCOPED_TRACE(src_path.string());
    write_file(src_path, source);
    const UniqueFd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
    // O_TRUNC matters on the second pass, which writes to the same "out" again.
    const UniqueFd out(::open(at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(src.valid() && out.valid());
    std::string want;
    StreamWriter w(out.get());
    // next() hands out room that counts as written at once; there is no call to commit it, so it
    // must be filled before the writer is used further.
    auto room = w.next(512);
    ASSERT_TRUE(room);
    for (std::size_t k = 0; k < room->size(); ++k) room->data()[k] = std::byte{'h'};
    want += std::string(512, 'h');
    // The sizes lie on both sides of the buffer's size, and a copy follows each piece, so buffered
    // bytes have to go out ahead of copied ones. For n = 4096 the piece is all 'o', and the copy
    // takes 69632 bytes from offset 96. The largest possible end, 366534, stays within the 700000
    // bytes of the source.
    for (const std::size_t n :
         {std::size_t{3}, StreamWriter::kBufferBytes / 2 + 5, std::size_t{4096},
          3 * StreamWriter::kBufferBytes + 77, std::size_t{1}}) {
      const std::string piece(n, static_cast<char>('a' + n % 26));
      ASSERT_TRUE(w.put(bytes(piece)));
      want += piece;
      ASSERT_TRUE(w.copy_from(src.get(), n % 1000, 65536 + n % 300000));
      want += source.substr(n % 1000, 65536 + n % 300000);
    }
    // Needed before the file is read, as bytes may still sit in the writer's buffer.
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(read_file(at("out")), want);
    // A source that ends first.
    const auto short_copy = w.copy_from(src.get(), source.size() - 10, 20);
    ASSERT_FALSE(short_copy);
    EXPECT_EQ(short_copy.error().code, EIO);
  }
}

TEST_F(DataFileTest, WriteAtomicHonoursUmask) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
  // the test. Mode 0666 less 027 gives 0640, so the temporary must be created with ordinary
  // permissions, not with the 0600 that mkstemp uses.
  const mode_t old = ::umask(027);
  const auto r = write_atomic(at("f"), bytes("x"));
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st;
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DataFileTest, FailedWriteLeavesTargetAsItWasAndNoTemporary) {
  fs::create_directory(at("sub"));
  write_file(at("sub") / "inner", "kept");
  struct Case {
    const char* what;
    fs::path target;
    int code;
  };
  // A missing directory leaves no place for the temporary, whereas a directory as target has one.
  // In both cases the listings must be as before.
  const Case cases[] = {
      {"directory missing", at("nodir") / "table.dat", ENOENT},
      {"target is a directory", at("sub"), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = write_atomic(c.target, bytes("payload"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(entries(tmp_.path()), std::set<std::string>{"sub"});
    EXPECT_EQ(entries(at("sub")), std::set<std::string>{"inner"});
    EXPECT_EQ(read_file(at("sub") / "inner"), "kept");
  }
}

TEST_F(DataFileTest, NulByteInPathIsRefused) {
  // The explicit length keeps the text after the NUL, where a plain literal would end at "x".
  // System calls would stop there too and act on another name. The directory "a" does not exist
  // either, so the expected text shows that the NUL is reported ahead of ENOENT.
  const fs::path bad = at("a") / std::string("x\0y", 3);
  const auto r = write_atomic(bad, bytes("z"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "file name contained an unexpected NUL byte");
  EXPECT_TRUE(entries(tmp_.path()).empty());

  auto buf = Buffer::open(bad);
  ASSERT_FALSE(buf);
  EXPECT_EQ(buf.error().sys().text, "file name contained an unexpected NUL byte");
}

TEST_F(DataFileTest, SuccessiveWritesTakeSuccessiveSequenceNumbers) {
  // Tells the number the next write will use without taking it: the two writes use n and n + 1, so
  // the answer afterwards is n + 2.
  const std::uint64_t n = next_write_seq();
  ASSERT_TRUE(write_atomic(at("a"), bytes("1")));
  ASSERT_TRUE(write_atomic(at("a"), bytes("2")));
  EXPECT_EQ(next_write_seq(), n + 2);
}

// An occupied temporary name (here by a planted object) is left alone and the
// next sequence number is used, which also shows which name was tried.
TEST_F(DataFileTest, OccupiedTemporaryNameIsSkippedNotFollowedOrTruncated) {
  fs::create_directory(at("sub"));
  write_file(at("victim"), "victim");
  struct Case {
    const char* what;
    std::string target;  // relative to the test directory
    std::string tmp_dir;
    std::string tmp_stem;  // the name used in the temporary name
    bool symlink;
    bool ok;
  };
  // The two failing targets still get as far as making a temporary, and it must be removed again.
  // A target without an ordinary last name uses "file" as its stem. A byte that is not UTF-8
  // becomes U+FFFD in the temporary name only; the target keeps its raw bytes.
  const Case cases[] = {
      {"symlink planted", "table.dat", "", "table.dat", true, true},
      {"stale file", "table.dat", "", "table.dat", false, true},
      {"trailing slash", "sub/x/", "sub", "x", false, false},  // x is no directory
      {"not an ordinary name", "sub/..", "sub", "file", false, false},
      {"invalid utf-8", "t\xff", "", "t\xef\xbf\xbd", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t n = next_write_seq();
    // Takes the very name the write tries first. A writer that followed the link would overwrite
    // "victim".
    const fs::path planted = at(c.tmp_dir) / tmp_name(c.tmp_stem, n);
    if (c.symlink) {
      fs::create_symlink(at("victim"), planted);
    } else {
      write_file(planted, "stale");
    }
    const fs::path target = tmp_.path().native() + "/" + c.target;
    const auto r = write_atomic(target, bytes("payload"));
    EXPECT_EQ(r.has_value(), c.ok);
    // Number n was found occupied and n + 1 was used, for failing targets as well.
    EXPECT_EQ(next_write_seq(), n + 2);
    if (c.ok) {
      EXPECT_EQ(read_file(target), "payload");
    }
    EXPECT_EQ(read_file(at("victim")), "victim");
    EXPECT_EQ(fs::is_symlink(planted), c.symlink);
    if (!c.symlink) {
      EXPECT_EQ(read_file(planted), "stale");
    }
    // Removing the planted object and the target leaves a listing in which a forgotten temporary
    // would stand out, and gives the next case the same start.
    fs::remove(planted);
    if (c.ok) fs::remove(target);
    EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"sub", "victim"}));
    EXPECT_TRUE(entries(at("sub")).empty());
  }
}

TEST_F(DataFileTest, GivesUpWhenEveryTemporaryNameIsTaken) {
  const std::uint64_t n = next_write_seq();
  std::vector<fs::path> planted;
  // Occupies numbers n up to n + kWriteAtomicAttempts - 1, which is each name the write may try.
  // One fewer would let the last attempt succeed.
  for (int i = 0; i < kWriteAtomicAttempts; ++i) {
    planted.push_back(at(tmp_name("table.dat", n + i)));
    write_file(planted.back(), "stale");
  }
  write_file(at("table.dat"), "old");
  const auto r = write_atomic(at("table.dat"), bytes("new"));
  ASSERT_FALSE(r);
  // The code of the last collision is passed on; neither the target nor the files in the way are
  // touched.
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(read_file(at("table.dat")), "old");
  for (const fs::path& p : planted) EXPECT_EQ(read_file(p), "stale");
}

}  // namespace
}  // namespace tessaryl::datafile
