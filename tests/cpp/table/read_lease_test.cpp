#include "core/table/read_lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/lockfile/lock_file.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("read_lease_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto file = lockfile::posix::attach(dir_, 5, lockfile::LockMode::Auto, true);
    ASSERT_TRUE(file.has_value());
    file_ = *file;
    lease_ = ReadLease::make(file_);
  }
  void TearDown() override {
    lease_.reset();
    file_.reset();
    fs::remove_all(dir_);
  }

  // Whether another process could take the write lock of the table now:
  // a forked child tries it once.
  bool writer_gets_in() const {
    const std::string path = (dir_ / "table.lock").native();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct ::flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Whether a writer gets in within a few seconds (the lease thread gives
  // an idle lease back after its span).
  bool writer_gets_in_soon() const {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (writer_gets_in()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  fs::path dir_;
  std::shared_ptr<lockfile::LockFile> file_;
  std::shared_ptr<ReadLease> lease_;
};

TEST_F(ReadLeaseTest, AUseHoldsTheTableAgainstWritersAndAnIdleLeaseGoesAfterItsSpan) {
  int renewed = 0;
  EXPECT_FALSE(lease_->try_enter().has_value());  // not held yet
  {
    // A long span, so that another thread's use surely comes within it.
    const auto span = ReadLease::set_span(1s);
    auto use = lease_->enter([&] { ++renewed; });
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ(renewed, 1);
    EXPECT_FALSE(writer_gets_in());
    // Another use within the span joins it without taking it anew.
    std::thread([&] {
      auto again = lease_->enter([&] { ++renewed; });
      EXPECT_TRUE(again.has_value());
      EXPECT_TRUE(lease_->try_enter().has_value());
    }).join();
    EXPECT_EQ(renewed, 1);
    ReadLease::set_span(span);
  }
  // Idle: given back by the lease thread.
  EXPECT_TRUE(writer_gets_in_soon());
  // Taken anew, the caller hears of it again.
  auto use = lease_->enter([&] { ++renewed; });
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(renewed, 2);
}

TEST_F(ReadLeaseTest, AUseThatOutlastsTheSpanKeepsTheLockUntilItLeaves) {
  std::optional<ReadLease::Use> use;
  {
    auto entered = lease_->enter(nullptr);
    ASSERT_TRUE(entered.has_value());
    use.emplace(std::move(*entered));
  }
  std::this_thread::sleep_for(ReadLease::span() * 20);
  EXPECT_FALSE(writer_gets_in());
  // The span has ended (the lease thread saw it): no new use joins it.
  EXPECT_FALSE(lease_->try_enter().has_value());
  use.reset();  // the last use of an ended span gives it back as it leaves
  EXPECT_TRUE(writer_gets_in());
}

TEST_F(ReadLeaseTest, SuspendGivesTheLockBackForAFlushAndResumeTakesItAgainForTheCall) {
  auto use = lease_->enter(nullptr);
  ASSERT_TRUE(use.has_value());
  lease_->suspend();
  EXPECT_TRUE(writer_gets_in());
  ASSERT_TRUE(lease_->resume().has_value());
  EXPECT_FALSE(writer_gets_in());
}

TEST_F(ReadLeaseTest, ALeaseKeepsTheProcesssReadLockWhenAnotherHolderGoes) {
  auto use = lease_->enter(nullptr);
  ASSERT_TRUE(use.has_value());
  {
    // A lock of another handle of the process, taken and given back.
    std::lock_guard g(file_->mutex());
    ASSERT_TRUE(*file_->acquire(false, 1));
    ASSERT_TRUE(file_->release().has_value());
  }
  EXPECT_FALSE(writer_gets_in());
}

// Leases taken while the lease thread looks at others must still be given
// back when the tables then lie idle: a wake-up it missed while it looked
// used to leave such a lease held for good, and another process's writer
// waiting for it.
TEST_F(ReadLeaseTest, LeasesTakenWhileTheLeaseThreadLooksAreGivenBackWhenIdle) {
  constexpr int kTables = 24;
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<lockfile::LockFile>> files;
  std::vector<std::shared_ptr<ReadLease>> leases;
  for (int i = 0; i < kTables; ++i) {
    const fs::path dir = dir_ / std::to_string(i);
    fs::create_directories(dir);
    auto file = lockfile::posix::attach(dir, 5, lockfile::LockMode::Auto, true);
    ASSERT_TRUE(file.has_value());
    files.push_back(*file);
    leases.push_back(ReadLease::make(*file));
  }
  const auto all_given_back = [&] {
    for (const auto& f : files) {
      std::lock_guard g(f->mutex());
      if (f->read_holds() != 0) return false;
    }
    return true;
  };
  const auto span = ReadLease::set_span(50us);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTables; ++i) {
          auto use = leases[(i + t * 7) % kTables]->enter(nullptr);
          EXPECT_TRUE(use.has_value());
        }
      });
    }
    for (auto& th : threads) th.join();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!all_given_back() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(all_given_back()) << "round " << round;
  }
  ReadLease::set_span(span);
}

// A thread of ours that waits for one table's lock holds its lock file's
// mutex meanwhile; the lease thread must still give back other tables'
// leases, or their writers in other processes would wait with it.
TEST_F(ReadLeaseTest, ABusyLockFileDoesNotKeepOtherTablesLeases) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  auto other_file = lockfile::posix::attach(other, 5, lockfile::LockMode::Auto, true);
  ASSERT_TRUE(other_file.has_value());
  auto other_lease = ReadLease::make(*other_file);
  // This table's lease is listed first, so the lease thread meets it first.
  ASSERT_TRUE(lease_->enter(nullptr).has_value());
  ASSERT_TRUE(other_lease->enter(nullptr).has_value());
  {
    std::lock_guard busy(file_->mutex());
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool given_back = false;
    while (!given_back && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard g((*other_file)->mutex());
      given_back = (*other_file)->read_holds() == 0;
    }
    EXPECT_TRUE(given_back);
  }
  EXPECT_TRUE(writer_gets_in_soon());
}

}  // namespace
}  // namespace tessaryl::table
