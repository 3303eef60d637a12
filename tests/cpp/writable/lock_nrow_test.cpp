/*
 * Checks that patch_lock_nrrow changes the row count in a directory's table.lock and leaves the
 * rest alone. The fixture tests first attach a LockFile in this process, so the change can be read
 * back through get_info. The scan tests use directories for which none is attached and compare the
 * raw file bytes with a string spliced together from encoded records. In both settings a missing
 * file counts as success and must not be created.
 */
#include "core/writable/lock_nrow.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/lockfile/lock_file.hpp"
#include "core/objstream/byte_order.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;
using lockfile::LockMode;
using lockfile::TableSyncData;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string record_bytes(const TableSyncData& d) {
  const std::vector<std::byte> b = d.encode();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(s.data()), v, false);
  return s;
}

std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  objstream::store<std::uint64_t>(reinterpret_cast<std::byte*>(s.data()), v, false);
  return s;
}

// A lock file as this system writes it: head, length word, record.
std::string lock_file(const TableSyncData& d) {
  const std::string rec = record_bytes(d);
  return std::string(260, '\0') + be32(static_cast<std::uint32_t>(rec.size())) + rec;
}

// ---- through the process's LockFile ----------------------------------------

class PatchLockNrrowAttachedTest : public ::testing::Test {
 protected:
  std::shared_ptr<lockfile::LockFile> attach(bool create) {
    auto r = lockfile::posix::attach(tmp_.path(), 5, LockMode::Default, create);
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }
  // Takes the mutex itself, so a caller must not hold it. A failed read and an absent record both
  // come back as nullopt, but only the failed read marks the test as failed.
  std::optional<TableSyncData> info(lockfile::LockFile& lf) {
    std::lock_guard g(lf.mutex());
    auto r = lf.get_info();
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  fs::path lock_path() const { return tmp_.path() / "table.lock"; }

  TempDir tmp_;
};

TEST_F(PatchLockNrrowAttachedTest, ChangesOnlyTheRowCount) {
  auto lf = attach(true);
  const TableSyncData before{5, 2, 3, 4, {1, 2}};
  {
    // The inner block ends the guard before the loop, where info() locks the same mutex again.
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(lf->put_info(before).has_value());
  }
  // 4294967296 needs more than 32 bits and is accepted here, though the scan refuses it for a
  // record with a four-byte count. The 9 after it shows that the count can shrink again.
  for (std::uint64_t nrow : {77ull, 0ull, 4294967296ull, 9ull}) {
    SCOPED_TRACE(nrow);
    auto r = patch_lock_nrrow(tmp_.path(), nrow);
    ASSERT_TRUE(r.has_value()) << r.error();
    TableSyncData want = before;
    want.nrow = nrow;  // the modify counter is not raised
    EXPECT_EQ(info(*lf), want);
  }
}

TEST_F(PatchLockNrrowAttachedTest, WithoutARecordNothingChanges) {
  auto lf = attach(true);
  ASSERT_TRUE(patch_lock_nrrow(tmp_.path(), 12).has_value());
  EXPECT_EQ(read_file(lock_path()), std::string(260, '\0'));
}

TEST_F(PatchLockNrrowAttachedTest, ABadRecordIsAnErrorNamingTheFile) {
  // The length word announces eight bytes, but they are not an encoded record. The file has to
  // exist before attach(false), which would otherwise yield a placeholder.
  write_file(lock_path(), std::string(260, '\0') + be32(8) + std::string(8, 'z'));
  auto lf = attach(false);
  auto r = patch_lock_nrrow(tmp_.path(), 12);
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // end of the message open.
  EXPECT_EQ(
      r.error().rfind(lock_path().string() + ": table.lock sync record: bad object-stream", 0), 0u)
      << r.error();
}

TEST_F(PatchLockNrrowAttachedTest, APlaceholderChangesNothingAndCreatesNothing) {
  auto lf = attach(false);
  ASSERT_TRUE(lf->placeholder());
  ASSERT_TRUE(patch_lock_nrrow(tmp_.path(), 12).has_value());
  EXPECT_FALSE(fs::exists(lock_path()));
}

// ---- without a LockFile: the byte scan --------------------------------------

TEST(PatchLockNrrowScanTest, PatchesEverySyncRecordItFinds) {
  // v1 is encoded with a four-byte count; the 5000000000 of v2 exceeds 32 bits, and its record has
  // an eight-byte one.
  const TableSyncData v1{5, 2, 3, 4, {1}};
  const TableSyncData v2{5000000000ull, -1, 3, 0, {}};
  const std::string junk = "\x01\x02sync\x00\x00\x00\x01junk";  // no length word before it
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t nrow;
    std::function<std::string(std::uint64_t)> want;  // empty: unchanged
    std::string error;                               // with the path prefixed
  };
  const std::string f1 = lock_file(v1);
  const std::string f2 = lock_file(v2);
  // The record begins at 260 + 4 = 264 and its count 20 bytes further on, at 284. The count ends
  // at 288 in version 1 and at 292 in version 2, which is where the unchanged tail resumes.
  const std::vector<Case> cases = {
      {"version 1 at 264", f1, 77,
       [&](std::uint64_t n) { return f1.substr(0, 284) + be32(n) + f1.substr(288); }, ""},
      {"version 2 at 264", f2, 6000000000ull,
       [&](std::uint64_t n) { return f2.substr(0, 284) + be64(n) + f2.substr(292); }, ""},
      {"record elsewhere", "abcdefg" + record_bytes(v1), 9,
       [&](std::uint64_t n) {
         const std::string r = record_bytes(v1);
         return "abcdefg" + r.substr(0, 20) + be32(n) + r.substr(24);
       },
       ""},
      {"two records", record_bytes(v1) + record_bytes(v2), 3,
       [&](std::uint64_t n) {
         const std::string a = record_bytes(v1), b = record_bytes(v2);
         return a.substr(0, 20) + be32(n) + a.substr(24) + b.substr(0, 20) + be64(n) + b.substr(28);
       },
       ""},
      {"too many rows for version 1", f1, 4294967296ull, nullptr, "4294967296 rows do not fit"},
      {"no sync bytes", std::string(300, 'q'), 5, nullptr, ""},
      {"name without its length word", std::string(10, '\0') + junk, 5, nullptr, ""},
      {"version 3", std::string(4, '\0') + be32(4) + "sync" + be32(3) + be32(0), 5, nullptr, ""},
      {"field past the end", std::string(4, '\0') + be32(4) + "sync" + be32(1) + "ab", 5, nullptr,
       ""},
      {"empty file", "", 5, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;  // fresh: no LockFile of it exists in this process
    const fs::path p = t.path() / "table.lock";
    write_file(p, c.content);
    auto r = patch_lock_nrrow(t.path(), c.nrow);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), p.string() + ": " + c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    // A refused count has no want function either, so the error case also requires the file to be
    // unchanged.
    EXPECT_EQ(read_file(p), c.want ? c.want(c.nrow) : c.content);
  }
}

TEST(PatchLockNrrowScanTest, AMissingFileIsLeftMissing) {
  TempDir t;
  ASSERT_TRUE(patch_lock_nrrow(t.path(), 5).has_value());
  EXPECT_FALSE(fs::exists(t.path() / "table.lock"));
}

}  // namespace
}  // namespace tessaryl::grow
