// A record lock taken through the process's LockFile must survive whatever
// other threads do with the same table.lock meanwhile: read or patch its
// change record, or attach and drop handles of it. Closing any descriptor of
// the file drops every record lock of the process on it, so each of these
// must never close a descriptor while a lock may be held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lockfile/lock_file.hpp"
#include "core/lockfile/lock_format.hpp"
#include "core/table/table.hpp"
#include "core/writable/lock_nrow.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::lockfile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Whether another process sees a record lock on byte `start` of `path`:
// a forked child asks (F_GETLK) whether a write lock there would be refused.
// A process never conflicts with its own locks, so only a child can tell.
// The child makes async-signal-safe calls only: other threads are running.
enum class Seen { Locked, Free, ProbeFailed };
Seen seen_by_child(const std::string& path, off_t start) {
  const char* p = path.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(p, O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct ::flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    if (::fcntl(fd, F_GETLK, &fl) != 0) ::_exit(3);
    ::_exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  if (pid < 0) return Seen::ProbeFailed;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Seen::ProbeFailed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return Seen::Locked;
    case 1:
      return Seen::Free;
    default:
      return Seen::ProbeFailed;
  }
}

// Threads running one operation in a loop, each counting its finished calls.
class Workers {
 public:
  Workers(int n, std::function<void(int)> op) : done_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i, op] {
        while (!stop_.load()) {
          op(i);
          done_[static_cast<std::size_t>(i)].fetch_add(1);
        }
      });
    }
  }
  ~Workers() { stop(); }

  void stop() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  // Returns once every worker has finished `calls` more calls, so that any
  // call in progress now has ended.
  void wait_calls(std::uint64_t calls) const {
    std::vector<std::uint64_t> start;
    for (const auto& d : done_) start.push_back(d.load());
    for (std::size_t i = 0; i < done_.size(); ++i)
      while (done_[i].load() < start[i] + calls) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<std::uint64_t>> done_;
  std::vector<std::thread> threads_;
};

class LockDescriptorRaceTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kRows = 7;

  void SetUp() override {
    fs::create_directory(dir());
    const TableSyncData record{kRows, 2, 1, 1, {1, 1}};
    const std::vector<std::byte> body = record.encode();
    std::string bytes(kRecordOffset, '\0');
    const auto len = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
      bytes[kRecordLengthOffset + i] = static_cast<char>(len >> (24 - 8 * i));
    bytes.append(reinterpret_cast<const char*>(body.data()), body.size());
    testing::write_file(lock_path(), bytes);
  }
  void TearDown() override { test_hooks::set_closing(nullptr); }

  fs::path dir() const { return tmp_.path() / "t"; }
  std::string lock_path() const { return (dir() / kLockFileName).string(); }

  // `rounds` times: attaches a LockFile, takes the write lock, lets every
  // worker finish the call it is in, has a child look at the table lock,
  // then lets the lock and the handle go. Gives the rounds in which the
  // child found the lock gone.
  int rounds_losing_the_lock(int rounds, const Workers& workers) {
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
      auto attached = posix::attach(dir(), 5, LockMode::Auto, false);
      if (!attached || !*attached) {
        ADD_FAILURE() << "attach failed";
        return lost;
      }
      std::shared_ptr<LockFile> lf = *attached;
      {
        std::lock_guard g(lf->mutex());
        auto got = lf->acquire(true, 1);
        if (!got || !*got) {
          ADD_FAILURE() << "no write lock in round " << round;
          return lost;
        }
      }
      workers.wait_calls(1);
      const Seen seen = seen_by_child(lock_path(), kTableLockStart);
      if (seen == Seen::ProbeFailed) {
        ADD_FAILURE() << "the child could not look at the lock";
        return lost;
      }
      if (seen == Seen::Free) ++lost;
      std::lock_guard g(lf->mutex());
      (void)lf->release();
    }
    return lost;
  }

  TempDir tmp_;
};

// Reading the change record (and patching its row count) with no LockFile
// attached opens a descriptor of table.lock; an attach and a lock taken by
// another thread while it is open must not be dropped when it is closed.
TEST_F(LockDescriptorRaceTest, RecordReadsRacingAttachesKeepTheLock) {
  std::atomic<int> wrong{0};
  Workers readers(6, [&](int i) {
    switch (i % 3) {
      case 0: {
        const auto record = table::lock_sync_data(dir());
        if (!record || record->nrow != kRows) wrong.fetch_add(1);
        break;
      }
      case 1:
        if (table::lock_sync_nrrow(dir()) != kRows) wrong.fetch_add(1);
        break;
      default:
        if (!grow::patch_lock_nrrow(dir(), kRows)) wrong.fetch_add(1);
        break;
    }
  });
  const int lost = rounds_losing_the_lock(100, readers);
  readers.stop();
  EXPECT_EQ(lost, 0) << "rounds of 100 in which the lock was gone";
  EXPECT_EQ(wrong.load(), 0) << "reads that missed the record or patches that failed";
}

// Dropping the last handle closes the descriptor; a LockFile attached anew
// meanwhile, and a lock taken through it, must not be hit by that close. The
// seam holds each close back a little, so that attaches land in between.
void slow_close() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

TEST_F(LockDescriptorRaceTest, LastHandlesGoingRacingAttachesKeepTheLock) {
  test_hooks::set_closing(&slow_close);
  Workers churn(2, [&](int) {
    auto h = posix::attach(dir(), 5, LockMode::Auto, false);
    if (h) h->reset();
  });
  const int lost = rounds_losing_the_lock(100, churn);
  churn.stop();
  EXPECT_EQ(lost, 0) << "rounds of 100 in which the lock was gone";
}

// The last handle's close takes no lock that an attach holds while it waits:
// here the thread dropping it holds another LockFile's mutex, which an
// attach of that file waits for while holding the registry.
TEST_F(LockDescriptorRaceTest, TheLastHandleGoesWhileItsThreadHoldsAnotherLockFilesMutex) {
  const fs::path other = tmp_.path() / "other";
  auto kept = posix::attach(dir(), 5, LockMode::Auto, false);
  auto dropped = posix::attach(other, 5, LockMode::Auto, true);
  ASSERT_TRUE(kept && *kept && dropped && *dropped);
  {
    std::unique_lock held((*kept)->mutex());
    std::thread waiter([&] { (void)posix::attach(dir(), 5, LockMode::Auto, false); });
    // Lets the waiter reach the mutex; the test holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dropped->reset();
    held.unlock();
    waiter.join();
  }
  EXPECT_EQ(posix::lookup(other), nullptr);
}

}  // namespace
}  // namespace tessaryl::lockfile
