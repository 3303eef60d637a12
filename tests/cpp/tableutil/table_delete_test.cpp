/*
 * Checks delete_table from both sides: anything that is not a table is refused with a NoTable
 * error and the directory stays as it was, while a real table goes completely and whatever its
 * links point to stays. The refusals share one parameterised body: each case builds its path in a
 * fresh scratch directory that already holds a real table, and the listing taken before the call
 * is compared with the one after it.
 */
#include "core/tableutil/table_delete.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/tableutil/table_dir.hpp"
#include "tableutil/table_util_fixture.hpp"

namespace tessaryl::tableutil {
namespace {

namespace fs = std::filesystem;
using testing::make_table;
using testing::tree;

struct NotATable {
  // Becomes the suffix of the test's name, so it has to be unique among the cases and made of
  // letters, digits or underscores.
  const char* name;
  // Builds the path to delete inside the scratch directory; returns it.
  std::function<std::string(const fs::path& scratch)> make;
};

class DeleteRefuses : public ::testing::TestWithParam<NotATable> {};

TEST_P(DeleteRefuses, AndRemovesNothing) {
  tessaryl::testing::TempDir tmp;
  make_table(tmp.path() / "real");
  const std::string path = GetParam().make(tmp.path());
  const auto before = tree(tmp.path());
  auto r = delete_table(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UtilError::Kind::NoTable);
  EXPECT_EQ(r.error().message(), "Table " + path + " does not exist");
  EXPECT_EQ(tree(tmp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefuses,
    ::testing::Values(
        NotATable{"PlainDirectory",
                  [](const fs::path& s) {
                    fs::create_directory(s / "plain");
                    tessaryl::testing::write_file(s / "plain" / "data", "x");
                    return (s / "plain").string();
                  }},
        NotATable{"RegularFile",
                  [](const fs::path& s) {
                    tessaryl::testing::write_file(s / "file", "x");
                    return (s / "file").string();
                  }},
        NotATable{"LinkToTable",
                  [](const fs::path& s) {
                    fs::create_directory_symlink(s / "real", s / "link");
                    return (s / "link").string();
                  }},
        NotATable{"LinkToTableWithSlash",
                  [](const fs::path& s) {
                    fs::create_directory_symlink(s / "real", s / "link");
                    // The trailing slash makes the system resolve the link, so even a status call
                    // that does not follow links sees a directory here; the path is refused all
                    // the same.
                    return (s / "link").string() + "/";
                  }},
        NotATable{"TableDatIsDirectory",
                  [](const fs::path& s) {
                    fs::create_directories(s / "odd" / "table.dat");
                    return (s / "odd").string();
                  }},
        NotATable{"TableDatIsLink",
                  [](const fs::path& s) {
                    fs::create_directory(s / "odd");
                    // Resolves to a real table's regular file, so only a check that does not
                    // follow links can tell it apart.
                    fs::create_symlink(s / "real" / "table.dat", s / "odd" / "table.dat");
                    return (s / "odd").string();
                  }},
        NotATable{"Missing", [](const fs::path& s) { return (s / "missing").string(); }},
        NotATable{"Empty", [](const fs::path&) { return std::string(); }},
        NotATable{"Root", [](const fs::path&) { return std::string("/"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Delete, RemovesATableWithoutFollowingItsLinks) {
  tessaryl::testing::TempDir tmp;
  make_table(tmp.path() / "t");
  make_table(tmp.path() / "other");
  // Removal has to unlink this entry itself; descending through it would empty the other table.
  fs::create_directory_symlink(tmp.path() / "other", tmp.path() / "t" / "link");
  ASSERT_TRUE(delete_table((tmp.path() / "t").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "t")));
  EXPECT_TRUE(looks_like_table(tmp.path() / "other"));
  // No hidden leftovers beside it.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "other");
  }
}

TEST(Delete, RelativePathAndDeepTree) {
  tessaryl::testing::TempDir tmp;
  make_table(tmp.path() / "t");
  // Deeper than a path can name from the top: removal works by descriptor.
  fs::path deep = tmp.path() / "t";
  // Thirty levels of 201 bytes make over 6000, past Linux's 4096-byte path limit, though each name
  // stays under the 255 allowed. Hence the tree is built one relative step at a time.
  const std::string name(200, 'd');
  const fs::path cwd = fs::current_path();
  fs::current_path(deep);
  for (int i = 0; i < 30; ++i) {
    fs::create_directory(name);
    fs::current_path(name);
  }
  fs::current_path(tmp.path());
  auto r = delete_table("t");
  // Put back before the assertion, which returns on failure: the working directory belongs to the
  // whole process and later tests share it.
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(tree(tmp.path()).empty());
}

}  // namespace
}  // namespace tessaryl::tableutil
