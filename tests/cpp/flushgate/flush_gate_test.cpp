/*
 * Tests that gate() gives one lock object per directory however the path is written, and that
 * readers share it while a writer shuts the others out. The fixture makes a directory and a
 * symlink to it, so the tests can reach one place by several spellings. Locks are probed from a
 * second thread while the test's own thread holds the gate. The last test follows the writes()
 * counter, which moves with exclusive holds and not with shared ones.
 */
#include "core/flushgate/flush_gate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace tessaryl::flushgate {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

class FlushGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir() + "/t");
    fs::create_directory_symlink(dir() + "/t", dir() + "/link");
  }
  std::string dir() const { return tmp_.path().native(); }

  TempDir tmp_;
};

// What another thread manages to take on `g` while this thread holds it.
struct Taken {
  bool shared;
  bool exclusive;
};
Taken try_from_other_thread(Gate& g) {
  Taken t{};
  // The probe runs on a second thread so that the caller's hold counts as someone else's, and the
  // join makes t complete before it is returned. A shared lock that was won is released before the
  // exclusive try, which it would otherwise block.
  std::thread([&] {
    t.shared = g.try_lock_shared();
    if (t.shared) g.unlock_shared();
    t.exclusive = g.try_lock();
    if (t.exclusive) g.unlock();
  }).join();
  return t;
}

TEST_F(FlushGateTest, OneGatePerDirectoryWhateverTheSpelling) {
  const auto g = gate(dir() + "/t");
  for (const std::string& spelling :
       {dir() + "/./t", dir() + "//t/", dir() + "/t/.", dir() + "/link", dir() + "/t/../t"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(gate(spelling), g);
  }
  EXPECT_NE(gate(dir()), g);
}

TEST_F(FlushGateTest, NonexistentPathGetsAGateUnderItsSpelling) {
  const auto g = gate(dir() + "/new");
  EXPECT_NE(g, gate(dir() + "/t"));
  EXPECT_NE(g, gate(dir() + "/other"));
  for (const std::string& spelling : {dir() + "/./new", dir() + "//new/"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(gate(spelling), g);
  }
}

TEST_F(FlushGateTest, ConcurrentFirstUseCreatesOneGate) {
  const std::string path = dir() + "/t/raced";
  std::vector<std::shared_ptr<Gate>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the vector needs no lock; the slots are compared after the
  // joins.
  for (auto& slot : got) threads.emplace_back([&slot, &path] { slot = gate(path); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got.front());
}

TEST_F(FlushGateTest, ReadersShareAndWriterExcludesAcrossSpellings) {
  auto reader = gate(dir() + "/t");
  auto other = gate(dir() + "/link/");
  {
    std::shared_lock hold(*reader);
    const Taken t = try_from_other_thread(*other);
    EXPECT_TRUE(t.shared);
    EXPECT_FALSE(t.exclusive);
  }
  {
    std::unique_lock hold(*reader);
    const Taken t = try_from_other_thread(*other);
    EXPECT_FALSE(t.shared);
    EXPECT_FALSE(t.exclusive);
  }
  const Taken t = try_from_other_thread(*other);
  EXPECT_TRUE(t.shared);
  EXPECT_TRUE(t.exclusive);
}

TEST_F(FlushGateTest, WritesCountTheHoldsOfTheWriteSide) {
  const auto g = gate(dir() + "/t/counted");
  EXPECT_EQ(g->writes(), 0u);
  { std::shared_lock hold(*g); }
  EXPECT_EQ(g->writes(), 0u);
  { std::unique_lock hold(*g); }
  { std::unique_lock hold(*g); }
  EXPECT_EQ(g->writes(), 2u);
  EXPECT_EQ(gate(dir() + "/t//counted/")->writes(), 2u);
}

}  // namespace
}  // namespace tessaryl::flushgate
