/*
 * Checks on the real file system how scratch directories are named, created and removed.
 * make_fresh_dir returns an owner of a new directory, under a suffixed name if the wanted one is
 * taken, and the owner deletes the tree when it is destroyed, assigned over or told to remove it.
 * Several tests keep a file outside that tree and read it back afterwards, because links must be
 * deleted without being followed.
 */
#include "core/selftest/fresh_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_dir.hpp"

namespace tessaryl::selftest {
namespace {

namespace fs = std::filesystem;
using tessaryl::testing::TempDir;
using tessaryl::testing::read_file;
using tessaryl::testing::write_file;

TEST(StampedName, FollowsTheTemplate) {
  EXPECT_EQ(stamped_name("tessaryl-selftest-", 42, 123456789, "scalar"),
            "tessaryl-selftest-42-123456789-scalar");
  // A negative nanosecond count is written as 0, so -5 does not put a second dash into the name.
  EXPECT_EQ(stamped_name("tessaryl-bench-", 7, -5, "peer"), "tessaryl-bench-7-0-peer");
}

TEST(WallClock, SubsecondIsWithinASecond) {
  const std::int64_t ns = wall_clock_subsecond_ns();
  EXPECT_GE(ns, 0);
  EXPECT_LT(ns, 1'000'000'000);
}

TEST(TemporaryDirectory, HonoursTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied before setenv runs, since that call may invalidate the pointer from
  // getenv. Afterwards old only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/some/where", 1);
  EXPECT_EQ(temp_dir(), fs::path("/some/where"));
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset and falls back to /tmp.
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this restore and later
  // tests see the former environment.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(FreshDir, CreatesAPrivateEmptyDirectory) {
  TempDir tmp;
  auto made = make_fresh_dir(tmp.path(), "run");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), tmp.path() / "run");
  struct stat st {};
  // lstat looks at the name itself, so a link to a directory would fail the next check.
  ASSERT_EQ(::lstat(made->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 077 picks the group and other permissions: mode 0700 gives 0, while 0755 would give
  // 055.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(fs::is_empty(made->path()));
}

// Whatever already holds the name is left exactly as it was and a new
// directory is made beside it.
struct Occupant {
  // Becomes the suffix of the test name, so it must be unique and hold only characters that
  // GoogleTest accepts there.
  const char* name;
  // Puts something at the path at; outside already exists by then and can serve as a link target.
  std::function<void(const fs::path& at, const fs::path& outside)> make;
};

class FreshDirOccupied : public ::testing::TestWithParam<Occupant> {};

TEST_P(FreshDirOccupied, NeverReusesTheExistingPath) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "keep", "precious");
  GetParam().make(tmp.path() / "run", outside);
  // symlink_status does not follow links, so a dangling link is recorded as a link and not as a
  // missing file.
  const auto before = fs::symlink_status(tmp.path() / "run").type();
  {
    auto made = make_fresh_dir(tmp.path(), "run");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path(), tmp.path() / "run-1");
    EXPECT_TRUE(fs::is_empty(made->path()));
  }
  EXPECT_EQ(fs::symlink_status(tmp.path() / "run").type(), before);
  // The owner was destroyed at the end of the block above, which removes run-1 and leaves run
  // alone.
  EXPECT_FALSE(fs::exists(tmp.path() / "run-1"));
  EXPECT_EQ(read_file(outside / "keep"), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshDirOccupied,
    ::testing::Values(
        Occupant{"Directory",
                 [](const fs::path& at, const fs::path&) {
                   fs::create_directory(at);
                   write_file(at / "theirs", "x");
                 }},
        Occupant{"File", [](const fs::path& at, const fs::path&) { write_file(at, "x"); }},
        Occupant{"LinkToDirectory",
                 [](const fs::path& at, const fs::path& outside) {
                   fs::create_directory_symlink(outside, at);
                 }},
        Occupant{"DanglingLink",
                 [](const fs::path& at, const fs::path& outside) {
                   // The target does not exist, so a check that follows links would take this name
                   // for free.
                   fs::create_symlink(outside / "missing", at);
                 }}),
    [](const ::testing::TestParamInfo<Occupant>& i) { return std::string(i.param.name); });

TEST(FreshDir, RemovalDoesNotFollowLinksOutOfIt) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "sub");
  write_file(outside / "keep", "precious");
  write_file(outside / "sub" / "keep", "precious");
  fs::path where;
  {
    auto made = make_fresh_dir(tmp.path(), "run");
    ASSERT_TRUE(made);
    where = made->path();
    fs::create_directories(where / "table" / "deep");
    write_file(where / "table" / "table.dat", "x");
    // One link leads to a directory from two levels down and the next to a file from the top
    // level, so removal meets both kinds while it walks the tree.
    fs::create_directory_symlink(outside, where / "table" / "deep" / "link");
    fs::create_symlink(outside / "keep", where / "filelink");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(where)));
  EXPECT_EQ(read_file(outside / "keep"), "precious");
  EXPECT_EQ(read_file(outside / "sub" / "keep"), "precious");
}

TEST(FreshDir, DirectoryReplacedByALinkOnlyLosesTheLink) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "keep", "precious");
  auto made = make_fresh_dir(tmp.path(), "run");
  ASSERT_TRUE(made);
  const fs::path where = made->path();
  // Plain remove works because the directory is still empty; made keeps the path and now refers to
  // whatever takes its place.
  fs::remove(where);
  fs::create_directory_symlink(outside, where);
  made->remove();
  EXPECT_FALSE(fs::exists(fs::symlink_status(where)));
  EXPECT_EQ(read_file(outside / "keep"), "precious");
}

TEST(FreshDir, MissingBaseIsAnError) {
  TempDir tmp;
  auto made = make_fresh_dir(tmp.path() / "absent", "run");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "cannot create directory " +
                                        (tmp.path() / "absent" / "run").native() +
                                        ": No such file or directory");
  // Only the last path component may be created, so a missing base stays missing.
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST(FreshDir, MoveHandsOverOwnership) {
  TempDir tmp;
  auto made = make_fresh_dir(tmp.path(), "run");
  ASSERT_TRUE(made);
  FreshDir a = std::move(made).value();
  FreshDir b = std::move(a);
  // A moved-from std::filesystem::path has no specified value, so the move has to leave it empty;
  // otherwise two owners could delete one directory.
  EXPECT_TRUE(a.path().empty());
  EXPECT_TRUE(fs::is_directory(b.path()));
  // Assigning an empty owner must first delete the directory b holds, or nothing would be left to
  // remove it.
  b = FreshDir();
  EXPECT_FALSE(fs::exists(tmp.path() / "run"));
}

}  // namespace
}  // namespace tessaryl::selftest
