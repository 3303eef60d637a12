/*
 * Checks that a directory tree is built beside its target and appears there only when published.
 * Each test calls StagedDir::begin, writes files under path() and then either calls publish or
 * lets the object go out of scope, which removes the tree. A missing path, an empty directory or
 * an existing table is accepted as target, and other content is refused and kept. Each test works
 * in its own TempDir, whose listing shows whether a staging directory was left behind.
 */
#include "core/ms/staged_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/ms/create_ms.hpp"
#include "core/ms/schema.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ms {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lists one level only. A set is used because directory_iterator gives entries in no fixed order.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
  return out;
}

TEST(StagedDir, PublishMovesTheTreeIntoPlace) {
  TempDir tmp;
  const fs::path target = tmp.path() / "new.ms";
  auto staged = StagedDir::begin(target);
  ASSERT_TRUE(staged.has_value());
  // A sibling normally shares the target's file system, which a plain rename needs.
  EXPECT_EQ(staged->path().parent_path(), tmp.path());
  EXPECT_FALSE(fs::exists(target));
  write_file(staged->path() / "table.dat", "x");
  ASSERT_TRUE(staged->publish().has_value());
  EXPECT_EQ(read_file(target / "table.dat"), "x");
  // The staging name must be gone while the staged object is still alive.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"new.ms"});
}

TEST(StagedDir, AnUnpublishedTreeIsRemoved) {
  TempDir tmp;
  {
    // The inner block ends the object's lifetime before the listing is checked.
    auto staged = StagedDir::begin(tmp.path() / "new.ms");
    ASSERT_TRUE(staged.has_value());
    // A filled subdirectory makes sure that the removal is recursive.
    fs::create_directory(staged->path() / "ANTENNA");
    write_file(staged->path() / "ANTENNA" / "table.dat", "x");
  }
  EXPECT_TRUE(listing(tmp.path()).empty());
}

TEST(StagedDir, AnEmptyDirectoryIsCreatedInto) {
  TempDir tmp;
  const fs::path target = tmp.path() / "new.ms";
  fs::create_directory(target);
  auto staged = StagedDir::begin(target);
  ASSERT_TRUE(staged.has_value());
  write_file(staged->path() / "table.dat", "x");
  ASSERT_TRUE(staged->publish().has_value());
  EXPECT_EQ(read_file(target / "table.dat"), "x");
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"new.ms"});
}

TEST(StagedDir, ATableIsReplacedWithEverythingBelowIt) {
  TempDir tmp;
  const fs::path target = tmp.path() / "old.ms";
  // A real table is needed here, since a non-empty directory that is not a table is refused.
  ASSERT_TRUE(create_table(target, *required_ms_desc("ANTENNA")).has_value());
  fs::create_directory(target / "SOURCE");
  write_file(target / "SOURCE" / "x", "old");
  auto staged = StagedDir::begin(target);
  ASSERT_TRUE(staged.has_value());
  write_file(staged->path() / "table.dat", "new");
  ASSERT_TRUE(staged->publish().has_value());
  // The old tree is replaced, not merged: SOURCE and its file are gone.
  EXPECT_EQ(listing(target), std::set<std::string>{"table.dat"});
  EXPECT_EQ(read_file(target / "table.dat"), "new");
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"old.ms"});
}

TEST(StagedDir, AnythingElseAtTheTargetIsRefusedAndKept) {
  TempDir tmp;
  write_file(tmp.path() / "file", "keep");
  fs::create_directory(tmp.path() / "dir");
  write_file(tmp.path() / "dir" / "x", "keep");
  fs::create_directory(tmp.path() / "empty");
  // The link leads to an empty directory, which would be accepted under its own name, so the
  // refusal shows that the link itself is judged.
  fs::create_directory_symlink(tmp.path() / "empty", tmp.path() / "link");
  // fs::exists follows links and reports false for this one, yet the name is taken and must be
  // refused.
  fs::create_directory_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  for (const char* name : {"file", "dir", "link", "dangling"}) {
    const auto before = listing(tmp.path());
    auto staged = StagedDir::begin(tmp.path() / name);
    ASSERT_FALSE(staged.has_value()) << name;
    EXPECT_EQ(staged.error().kind(), MsError::Kind::Exists);
    EXPECT_EQ(staged.error().message(),
              "cannot create " + (tmp.path() / name).native() +
                  ": the path exists and is not a table (only a table is replaced)");
    // A refused begin leaves no staging directory behind.
    EXPECT_EQ(listing(tmp.path()), before);
  }
  EXPECT_EQ(read_file(tmp.path() / "file"), "keep");
}

TEST(StagedDir, ATargetThatAppearsMeanwhileIsNotReplaced) {
  TempDir tmp;
  const fs::path target = tmp.path() / "new.ms";
  {
    auto staged = StagedDir::begin(target);
    ASSERT_TRUE(staged.has_value());
    write_file(staged->path() / "table.dat", "ours");
    // The target was free when begin looked, so only a second check in publish can notice this
    // directory.
    fs::create_directory(target);
    write_file(target / "theirs", "keep");
    auto published = staged->publish();
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().kind(), MsError::Kind::Exists);
  }
  EXPECT_EQ(listing(target), std::set<std::string>{"theirs"});
  // Checked after the block, when the unpublished tree has been removed.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"new.ms"});
}

TEST(StagedDir, UnusableParentsAreFileSystemErrors) {
  TempDir tmp;
  write_file(tmp.path() / "file", "");
  // In turn: a parent that does not exist, a parent that is a regular file, and the root, which
  // has no name to create.
  for (const fs::path& target :
       {tmp.path() / "missing" / "new.ms", tmp.path() / "file" / "new.ms", fs::path("/")}) {
    auto staged = StagedDir::begin(target);
    ASSERT_FALSE(staged.has_value()) << target;
    EXPECT_NE(staged.error().kind(), MsError::Kind::Exists) << target;
  }
  // The missing parent is not created on the way.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"file"});
}

}  // namespace
}  // namespace tessaryl::ms
