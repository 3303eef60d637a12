/*
 * Checks copy_table, which duplicates a table directory with or without the subtables it links to,
 * and patch_row_count, which changes the row count inside a table.dat file. Each copy test builds
 * its tables in a temporary directory and compares listings from before and after, so stray files
 * count as failures just like missing ones. The last argument of copy_table turns on the deep copy
 * that follows links. The row count test writes its own headers with dat_bytes and compares whole
 * files.
 */
#include "core/tableutil/table_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/table/table.hpp"
#include "core/tableutil/table_dir.hpp"
#include "tableutil/table_util_fixture.hpp"

namespace tessaryl::tableutil {
namespace {

namespace fs = std::filesystem;
using tessaryl::testing::read_file;
using tessaryl::testing::TempDir;
using tessaryl::testing::write_file;
using testing::make_table;
using testing::put_ref;
using testing::tree;

std::vector<std::string> without_lock(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& e) { return e.ends_with(".lock"); });
  return entries;
}

TEST(Copy, CopiesFilesAndDirectoriesButNoLocksHiddenFilesOrLinks) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  make_table(src);
  make_table(src / "SUB");
  write_file(src / ".hidden", "h");
  write_file(src / "other.lock", "l");
  write_file(src / "script", "#!");
  ::chmod((src / "script").c_str(), 0751);
  fs::create_symlink(src / "script", src / "link");
  ASSERT_TRUE(copy_table(src.string(), (tmp.path() / "dst").string(), false));
  std::vector<std::string> expected = without_lock(tree(src));
  // Takes out what the copy must skip besides locks, so that the rest of the source listing is the
  // exact content wanted.
  std::erase_if(expected, [](const std::string& e) {
    return e.starts_with(".") || e.starts_with("link");
  });
  EXPECT_EQ(tree(tmp.path() / "dst"), expected);
  EXPECT_EQ(read_file(tmp.path() / "dst" / "SUB" / "table.dat"), read_file(src / "SUB" / "table.dat"));
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() / "dst" / "script").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  auto t = table::Table::open(tmp.path() / "dst", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nrow(), 2u);
}

TEST(Copy, NeverOverwritesAndNeverCopiesIntoItself) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  make_table(src);
  fs::create_directory(tmp.path() / "taken");
  write_file(tmp.path() / "taken" / "keep", "keep");
  // A link to nothing still occupies its name. A check that followed the link would find no target
  // and take the destination for free.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  fs::create_directory_symlink(src, tmp.path() / "into");
  const auto before = tree(tmp.path());

  for (const char* d : {"taken", "dangling", "src"}) {
    const std::string dest = (tmp.path() / d).string();
    auto r = copy_table(src.string(), dest, true);
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error().message(), "Table " + dest + " already exists");
  }
  // Destinations inside the source would make the copy contain itself. They are reached here
  // directly, below a parent that does not exist, through a link to the source, and by way of ".."
  // after a missing directory; a plain comparison of path prefixes would miss the last two.
  for (const fs::path& dest : {src / "inner", src / "a" / "b", tmp.path() / "into" / "inner",
                               tmp.path() / "x" / ".." / "src" / "inner"}) {
    auto r = copy_table(src.string(), dest.string(), true);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().kind, UtilError::Kind::Invalid) << r.error().message();
  }
  // Refusals must come before anything is made, including the missing parent src/a.
  EXPECT_EQ(tree(tmp.path()), before);

  auto r = copy_table((tmp.path() / "missing").string(), (tmp.path() / "new").string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Table " + (tmp.path() / "missing").string() + " does not exist");
}

TEST(Copy, CreatesMissingParents) {
  TempDir tmp;
  make_table(tmp.path() / "src");
  ASSERT_TRUE(copy_table((tmp.path() / "src").string(), (tmp.path() / "a" / "b" / "c").string(),
                         false));
  EXPECT_TRUE(looks_like_table(tmp.path() / "a" / "b" / "c"));
}

TEST(Copy, FailureHalfWayLeavesNoTrace) {
  TempDir tmp;
  const fs::path src = tmp.path() / "s";
  make_table(src);
  // A tree whose copy, under the longer hidden name it is built in, runs
  // past the longest path the system takes.
  const std::string name(100, 'n');
  fs::path deep = src;
  while ((deep / name).native().size() < 3950) {
    deep /= name;
    fs::create_directory(deep);
  }
  // Brings the path to exactly 4080 characters. The loop stops with deep between 3849 and 3949
  // long, so this last name has 130 to 230 characters, within the usual limit of 255 for one name.
  // The source file below it, at 4082, still fits into the 4096 bytes of a Linux path, while the
  // copy does not.
  deep /= std::string(4080 - deep.native().size() - 1, 'm');
  fs::create_directory(deep);
  write_file(deep / "f", "x");
  auto r = copy_table(src.string(), (tmp.path() / "d" / "e").string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UtilError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("cannot create \"")) << r.error().message();
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
  // The parent "d", made for the destination, has to be gone as well.
  EXPECT_EQ(top, std::vector<std::string>{"s"});
}

TEST(Copy, DeepFollowsLinkedSubtablesButNeverLeavesTheSource) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  make_table(src);
  make_table(tmp.path() / "elsewhere");
  make_table(tmp.path() / "sibling");
  make_table(tmp.path() / "elsewhere" / "NESTED");
  // A subtable reached through a link inside the table, whose own
  // reference leads back into it; references outside the table.
  fs::create_directory_symlink(tmp.path() / "elsewhere", src / "LINKED");
  put_ref(tmp.path() / "elsewhere", "N", "././NESTED");
  put_ref(tmp.path() / "elsewhere", "UP", "././../../sibling");
  put_ref(src, "LINKED", "././LINKED");
  put_ref(src, "SIB", "./sibling");
  put_ref(src, "ABS", (tmp.path() / "sibling").string());
  put_ref(src, "FOLDED", "././LINKED/../LINKED");
  put_ref(src, "ESCAPE", "././../../..");
  const auto outside = tree(tmp.path() / "sibling");

  ASSERT_TRUE(copy_table(src.string(), (tmp.path() / "dst").string(), true));
  EXPECT_TRUE(looks_like_table(tmp.path() / "dst" / "LINKED"));
  EXPECT_TRUE(looks_like_table(tmp.path() / "dst" / "LINKED" / "NESTED"));
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "dst" / "LINKED"));
  // Nothing beside the destination but what was there.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"dst", "elsewhere", "sibling", "src"}));
  EXPECT_EQ(tree(tmp.path() / "sibling"), outside);

  // Without deep, the linked subtable is left out.
  ASSERT_TRUE(copy_table(src.string(), (tmp.path() / "flat").string(), false));
  EXPECT_FALSE(fs::exists(tmp.path() / "flat" / "LINKED"));
}

// SELF leads back to the table being copied, so following it would nest copies without end. The
// copy still succeeds and leaves the entry out.
TEST(Copy, DeepStopsAtLinkCycles) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  make_table(src);
  fs::create_directory_symlink(src, src / "SELF");
  put_ref(src, "SELF", "././SELF");
  ASSERT_TRUE(copy_table(src.string(), (tmp.path() / "dst").string(), true));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst" / "SELF"));
}

// A table.dat header: magic, length, "Table", version, row count, rest.
std::string dat_bytes(std::uint32_t version, std::uint64_t nrow, const char* type = "Table") {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string s = "\xbe\xbe\xbe\xbe" + be32(100) + be32(std::strlen(type)) + type + be32(version);
  if (version == 3) {
    s += be32(static_cast<std::uint32_t>(nrow >> 32)) + be32(static_cast<std::uint32_t>(nrow));
  } else {
    s += be32(static_cast<std::uint32_t>(nrow));
  }
  return s + "tail";
}

TEST(Copy, RowCountPatch) {
  TempDir tmp;
  const fs::path f = tmp.path() / "table.dat";
  write_file(f, dat_bytes(2, 7));
  // 0x100000009 needs 33 bits. Version 2 has room for the low 32, which leaves 9, while version 3
  // below keeps the whole number.
  ASSERT_TRUE(patch_row_count(f, 0x100000009ull));
  EXPECT_EQ(read_file(f), dat_bytes(2, 9));
  write_file(f, dat_bytes(3, 7));
  ASSERT_TRUE(patch_row_count(f, 0x100000009ull));
  EXPECT_EQ(read_file(f), dat_bytes(3, 0x100000009ull));
  // An unknown version, another type name, a header cut after the first byte of the row count (22
  // bytes, count at 21) and an empty file. Each must be refused before a byte is changed.
  for (const std::string& foreign :
       {dat_bytes(4, 7), dat_bytes(2, 7, "Tablx"), dat_bytes(2, 7).substr(0, 22), std::string()}) {
    write_file(f, foreign);
    EXPECT_FALSE(patch_row_count(f, 5));
    EXPECT_EQ(read_file(f), foreign);
  }
}

}  // namespace
}  // namespace tessaryl::tableutil
