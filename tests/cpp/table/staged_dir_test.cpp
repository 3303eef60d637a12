/*
 * Runs the staging of a new directory, and its move to a target path, against real temporary
 * directories. A test calls begin on a target, fills the directory that path() names, and calls
 * publish to put it at the target. What stands at the target is judged both at begin and again at
 * publish, and a refusal comes back as EEXIST with the occupant kept. Listings of the parent
 * directory then show whether a staging name was left beside the target.
 */
#include "core/table/staged_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "core/table/table.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Takes the direct entries only, hidden ones included, so a staging directory left under whatever
// name makes a comparison with the expected set fail.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
  return out;
}

// A table without columns and `nrow` rows at `dir`.
void make_table(const fs::path& dir, std::uint64_t nrow) {
  WritableTable wt = WritableTable::create(dir, tabledesc::TableDesc{});
  wt.set_nrow(nrow);
  // ASSERT_TRUE returns from this helper alone: after a failed flush the calling test is marked
  // failed but runs on.
  ASSERT_TRUE(wt.flush().has_value());
}

// ASSERT macros need a void function, so a failed open is recorded by EXPECT_TRUE and gives 0
// rows.
std::uint64_t nrow_at(const fs::path& dir) {
  auto t = Table::open(dir, true);
  EXPECT_TRUE(t.has_value());
  return t ? t->nrow() : 0;
}

TEST(Occupant, TellsWhatIsAtAPath) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  make_table(d / "table", 2);
  fs::create_directory(d / "empty");
  fs::create_directory(d / "full");
  write_file(d / "full" / "x", "keep");
  fs::create_directory(d / "false");
  // The name table.dat alone does not make a table: neither this text file nor the directory of
  // that name below counts as one.
  write_file(d / "false" / "table.dat", "not a table");
  fs::create_directories(d / "odd" / "table.dat");
  write_file(d / "file", "keep");
  fs::create_directory_symlink(d / "table", d / "link");
  fs::create_directory_symlink(d / "empty", d / "link-to-empty");
  // Links are judged as themselves, not by what they point to, so even this one without a target
  // is Other and not Nothing.
  fs::create_directory_symlink(d / "missing", d / "dangling");
  EXPECT_EQ(occupant_of(d / "missing"), Occupant::Nothing);
  EXPECT_EQ(occupant_of(d / "empty"), Occupant::EmptyDir);
  EXPECT_EQ(occupant_of(d / "table"), Occupant::Table);
  for (const char* other : {"full", "false", "odd", "file", "link", "link-to-empty", "dangling"}) {
    EXPECT_EQ(occupant_of(d / other), Occupant::Other) << other;
  }
}

TEST(StagedDir, AnEmptyDirectoryIsTaken) {
  TempDir tmp;
  const fs::path target = tmp.path() / "new";
  fs::create_directory(target);
  auto staged = StagedDir::begin(target);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->occupant(), Occupant::EmptyDir);
  write_file(staged->path() / "table.dat", "x");
  ASSERT_TRUE(staged->publish().has_value());
  EXPECT_EQ(read_file(target / "table.dat"), "x");
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"new"});
}

TEST(StagedDir, ATableIsReplacedOnlyWhenAskedFor) {
  TempDir tmp;
  const fs::path target = tmp.path() / "t";
  make_table(target, 3);
  // Present only in the old table, so its absence after publish shows a replacement and not a
  // merge of the two directories.
  write_file(target / "marker", "old");
  auto refused = StagedDir::begin(target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EEXIST);

  auto staged = StagedDir::begin(target, Replace::Table);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->occupant(), Occupant::Table);
  make_table(staged->path(), 5);
  ASSERT_TRUE(staged->publish().has_value());
  EXPECT_EQ(nrow_at(target), 5u);
  EXPECT_FALSE(fs::exists(target / "marker"));
  // The old table went with its staging name.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"t"});
}

TEST(StagedDir, WhatAppearsMeanwhileIsKeptUnlessItMayBeReplaced) {
  TempDir tmp;
  const fs::path target = tmp.path() / "t";
  {
    // Free at the start, a table at the end: not asked to replace one.
    auto staged = StagedDir::begin(target);
    ASSERT_TRUE(staged.has_value());
    make_table(staged->path(), 1);
    // Created after begin found the path free, so only a second look during publish can notice it.
    make_table(target, 3);
    auto published = staged->publish();
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().code, EEXIST);
  }
  EXPECT_EQ(nrow_at(target), 3u);
  fs::remove_all(target);
  fs::create_directory(target);
  {
    // An empty directory that gets content before the rename.
    auto staged = StagedDir::begin(target, Replace::Table);
    ASSERT_TRUE(staged.has_value());
    make_table(staged->path(), 1);
    // Replace::Table covers tables and empty directories; one "keep" file makes this directory
    // neither, so publish refuses.
    write_file(target / "keep", "keep");
    auto published = staged->publish();
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().code, EEXIST);
  }
  EXPECT_EQ(read_file(target / "keep"), "keep");
  fs::remove_all(target);
  make_table(target, 3);
  {
    // A table that became something else.
    auto staged = StagedDir::begin(target, Replace::Table);
    ASSERT_TRUE(staged.has_value());
    make_table(staged->path(), 1);
    // Without table.dat the directory is no longer a table, yet table.lock keeps it from being
    // empty, so it may not be replaced.
    fs::remove(target / "table.dat");
    auto published = staged->publish();
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().code, EEXIST);
  }
  EXPECT_TRUE(fs::exists(target / "table.lock"));
  // The three unpublished stagings have left their scopes by now, and their directories must have
  // gone with them.
  EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"t"});
}

TEST(MoveIntoPlace, NeverReplacesAFileOrALink) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  make_table(d / "table", 2);
  write_file(d / "file", "keep");
  fs::create_directory(d / "empty");
  fs::create_directory_symlink(d / "table", d / "link");
  fs::create_directory_symlink(d / "empty", d / "link-to-empty");
  for (const char* name : {"file", "link", "link-to-empty"}) {
    fs::create_directory(d / "tree");
    auto moved = move_into_place(d / "tree", d / name, Replace::Table);
    ASSERT_FALSE(moved.has_value()) << name;
    EXPECT_EQ(moved.error().code, EEXIST) << name;
    // A refused move leaves the source to the caller; removing it here gives the next name a fresh
    // tree and keeps it out of the final listing.
    fs::remove(d / "tree");
  }
  EXPECT_EQ(read_file(d / "file"), "keep");
  // Opened through the link: 2 rows show that the link and the table behind it both survived.
  EXPECT_EQ(nrow_at(d / "link"), 2u);
  EXPECT_EQ(listing(d),
            (std::set<std::string>{"empty", "file", "link", "link-to-empty", "table"}));
}

}  // namespace
}  // namespace tessaryl::table
