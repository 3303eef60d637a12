#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/datafile/journal.hpp"
#include "datafile/journal_fixtures.hpp"

namespace tessaryl::datafile {
namespace {

using namespace journal_testing;

// --- Ranges saved ahead on the journal's own thread -------------------------

constexpr std::size_t kMiB = std::size_t{1} << 20;
// table.f0 holds bytes that differ page by page, a hole at [6, 7) MiB and
// default records from 12 MiB on; table.f1 other bytes.
constexpr std::size_t kRecordsAt = 12 * kMiB;
constexpr std::size_t kRecordsEnd = kRecordsAt + (2 * kMiB / kStride) * kStride;

std::map<std::string, std::string> ahead_files(const fs::path& dir) {
  std::string f0(14 * kMiB, '\0');
  for (std::size_t i = 0; i < f0.size(); ++i)
    f0[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  std::fill(f0.begin() + 6 * kMiB, f0.begin() + 7 * kMiB, '\0');
  for (std::size_t at = kRecordsAt; at < kRecordsEnd; at += kStride)
    f0.replace(at, kStride, default_record());
  std::fill(f0.begin() + kRecordsEnd, f0.end(), '\0');
  std::string f1(12 * kMiB, '\0');
  for (std::size_t i = 0; i < f1.size(); ++i) f1[i] = static_cast<char>((i * 7 + i / 999) & 0xff);
  write_file(dir / "table.f0", f0);
  write_file(dir / "table.f1", f1);
  const int fd = ::open((dir / "table.f0").c_str(), O_RDWR);
  if (fd >= 0) {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 6 * kMiB, kMiB);
    ::close(fd);
  }
  return {{"table.f0", f0}, {"table.f1", f1}};
}

// The names of the files that are not the same in `a` and `b` (the files
// themselves are too long to print). A side file that no journal record
// names yet is the litter of a writer killed before it wrote one, swept
// with other litter of dead processes: not counted.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a)
    if (!side_name(name) && (!b.contains(name) || b.at(name) != bytes)) out.push_back(name);
  for (const auto& [name, bytes] : b)
    if (!side_name(name) && !a.contains(name)) out.push_back(name);
  return out;
}

// The bytes the journal of `dir` takes: its file and its side files.
std::uintmax_t journal_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name == kJournalFile || side_name(name)) n += e.file_size();
  }
  return n;
}

// A flush that hands its ranges to the journal to save ahead, then writes
// them in pieces that do not match the journal's, with writes outside the
// plans, one ahead of the plans' order, a cut and an append among them.
// `files` gets the same edits; false at the first step that fails, its
// error in `failure`.
bool ahead_flush(const fs::path& dir, std::map<std::string, std::string>& files,
                 std::string* failure = nullptr) {
  const fs::path p0 = dir / "table.f0", p1 = dir / "table.f1";
  const int f0 = ::open(p0.c_str(), O_RDWR), f1 = ::open(p1.c_str(), O_RDWR);
  Journal* j = journal_for(p0);
  if (f0 < 0 || f1 < 0 || !j) return false;
  const auto step = [&](auto r) {
    if (!r && failure) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, std::string>)
        *failure = r.error();
      else
        *failure = r.error().message();
    }
    return r.has_value();
  };
  char letter = 'a';
  const auto edit = [&](int fd, const fs::path& p, std::size_t at, std::size_t n) {
    std::string& want = files[p.filename()];
    const std::string bytes(n, letter++);
    if (want.size() < at + n) want.resize(at + n, '\0');
    want.replace(at, n, bytes);
    return step(grow::write_at(fd, p, at, as_bytes(bytes)));
  };
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  const Range plan0[] = {{1 * kMiB, 10 * kMiB}};
  const Range records[] = {{kRecordsAt, kRecordsEnd}};
  const Range plan1[] = {{0, 12 * kMiB}};
  bool ok = step(j->save_ahead(f0, p0, plan0)) &&
            step(j->save_ahead(f0, p0, records, period(), kRecordsAt)) &&
            step(j->save_ahead(f1, p1, plan1)) && edit(f0, p0, 9 * kMiB + 3, 4096);
  for (std::size_t at = 1 * kMiB; ok && at < 10 * kMiB; at += kMiB - 7)
    ok = edit(f0, p0, at, std::min(kMiB - 7, 10 * kMiB - at));
  ok = ok && edit(f0, p0, 10 * kMiB + 5, 100) &&
       edit(f0, p0, kRecordsAt + 100, kRecordsEnd - kRecordsAt - 200);
  for (std::size_t at = 0; ok && at < 12 * kMiB; at += 3 * kMiB + 11)
    ok = edit(f1, p1, at, std::min(3 * kMiB + 11, 12 * kMiB - at));
  if (ok) {
    ok = step(j->before_resize(f0, p0, 13 * kMiB)) && ::ftruncate(f0, 13 * kMiB) == 0;
    files["table.f0"].resize(13 * kMiB);
  }
  ok = ok && edit(f1, p1, 12 * kMiB, kMiB);
  ::close(f0);
  ::close(f1);
  return ok;
}

// However far the saving threads get before the writes reach their ranges,
// each byte is saved once, ahead or by a hook: the hole noted as zeros, the
// rest copied (the default records noted as their pattern when the threads
// save them, copied when their plan, too short for threads of its own, is
// left to the hooks); committed, the files hold the edits, rolled back in
// the flushing process or after its death (killed at any moment), the
// former bytes.
TEST(Journal, RangesSavedAheadRollBackAndCommitAsWhenSavedByTheHooks) {
  for (const char* ending : {"commit", "roll back", "killed"}) {
    SCOPED_TRACE(ending);
    TempDir tmp;
    const fs::path dir = tmp.path();
    const auto before = ahead_files(dir);
    auto want = before;
    if (std::string_view(ending) == "killed") {
      // Kills spread over about twice the time a flush takes here.
      const auto start = std::chrono::steady_clock::now();
      {
        TempDir timing;
        auto files = ahead_files(timing.path());
        Journal journal(timing.path());
        JournalScope scope(journal);
        ASSERT_TRUE(ahead_flush(timing.path(), files));
      }
      const auto window = 2 * (std::chrono::steady_clock::now() - start);
      std::mt19937 rng(99);
      for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          auto* journal = new Journal(dir);
          JournalScope scope(*journal);
          auto files = before;
          if (!ahead_flush(dir, files)) ::_exit(1);
          ::pause();
          ::_exit(0);
        }
        std::this_thread::sleep_for(
            std::uniform_real_distribution<double>(0, 1)(rng) * window);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        auto r = recover_journal(dir);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(differing(snapshot(dir), before), std::vector<std::string>{}) << round;
      }
      continue;
    }
    Journal journal(dir);
    JournalScope scope(journal);
    ASSERT_TRUE(ahead_flush(dir, want));
    const std::string j = read_file(dir / kJournalFile);
    const int probe = ::open((dir / "table.f0").c_str(), O_RDONLY);
    if (::lseek(probe, 6 * kMiB, SEEK_DATA) >= static_cast<off_t>(7 * kMiB)) {
      EXPECT_GE(count_kind(j, 'Z'), 1);
    }
    ::close(probe);
    // The data copied: 8 MiB of table.f0, 12 MiB of table.f1, a few records,
    // and at most the 2 MiB of default records; never the hole, and nothing
    // twice.
    EXPECT_GT(journal_bytes(dir), 20 * kMiB);
    EXPECT_LT(journal_bytes(dir), 20 * kMiB + (kRecordsEnd - kRecordsAt) + 64 * 1024);
    if (std::string_view(ending) == "commit") {
      ASSERT_TRUE(journal.commit());
      EXPECT_EQ(differing(snapshot(dir), want), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(journal.roll_back());
      EXPECT_EQ(differing(snapshot(dir), before), std::vector<std::string>{});
    }
    EXPECT_EQ(journal_bytes(dir), 0u);  // the journal and its side files are gone
    EXPECT_FALSE(fs::exists(dir / kJournalFile));
  }
}

// A plan of default records long enough for threads of its own is saved by
// them (the hooks wait for its pieces), each piece noted as the records'
// pattern: the journal holds a few records, not the bytes; committed, the
// file holds the edits, rolled back, the former bytes.
TEST(Journal, DefaultRecordsSavedAheadAreNotedAsTheirPattern) {
  constexpr std::size_t kAt = 4096;
  constexpr std::size_t kEnd = kAt + (6 * kMiB / kStride) * kStride;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path path = dir / "table.f0i";
    std::string before(kAt, 'h');
    while (before.size() < kEnd) before += default_record();
    write_file(path, before);
    std::string want = before;
    Journal journal(dir);
    JournalScope scope(journal);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::pair<std::uint64_t, std::uint64_t> plan{kAt, kEnd};
    ASSERT_TRUE(journal.save_ahead(fd, path, std::span(&plan, 1), period(), kAt));
    // Pieces that fit none of the threads' pieces.
    for (std::size_t at = kAt + 5; at < kEnd; at += kMiB - 3) {
      const std::string x(std::min(kMiB - 3, kEnd - at), 'x');
      want.replace(at, x.size(), x);
      ASSERT_TRUE(grow::write_at(fd, path, at, as_bytes(x)));
    }
    ::close(fd);
    const std::string j = read_file(dir / kJournalFile);
    EXPECT_GE(count_kind(j, 'P'), 1);
    EXPECT_LT(journal_bytes(dir), 64 * 1024);
    if (commit) {
      ASSERT_TRUE(journal.commit());
      EXPECT_TRUE(read_file(path) == want);
    } else {
      ASSERT_TRUE(journal.roll_back());
      EXPECT_TRUE(read_file(path) == before);
    }
    EXPECT_EQ(journal_bytes(dir), 0u);
  }
}

// A file size limit stops the saving threads' side files, and nothing
// else: six data files, each shorter than the limit, saved ahead whole and
// overwritten whole. The hook of the first piece not saved fails with that
// error, so the piece is never written, and the dead writer's journal gives
// back the former files.
TEST(Journal, AFailureOfTheSavingThreadsFailsTheHooksOfWhatTheyDidNotSave) {
  constexpr std::size_t kFile = 4 * kMiB + kMiB / 2;
  TempDir tmp;
  const fs::path dir = tmp.path();
  std::map<std::string, std::string> before;
  for (int k = 0; k < 6; ++k) {
    std::string bytes(kFile, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * (k + 3) + i / 4096) & 0xff);
    const std::string name = "table.f" + std::to_string(k);
    write_file(dir / name, bytes);
    before[name] = bytes;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{5 * kMiB, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto* journal = new Journal(dir);
    JournalScope scope(*journal);
    std::string report = "flushed";
    std::vector<int> fds;
    for (const auto& [name, bytes] : before) {
      fds.push_back(::open((dir / name).c_str(), O_RDWR));
      const std::pair<std::uint64_t, std::uint64_t> whole{0, kFile};
      if (auto r = journal->save_ahead(fds.back(), dir / name, std::span(&whole, 1)); !r) {
        report = r.error().message();
        break;
      }
    }
    std::size_t k = 0;
    for (const auto& [name, bytes] : before) {
      if (report != "flushed" || k >= fds.size()) break;
      const std::string x(kMiB, 'x');
      for (std::size_t at = 0; at < kFile && report == "flushed"; at += kMiB) {
        const std::size_t n = std::min(kMiB, kFile - at);
        if (auto w = grow::write_at(fds[k], dir / name, at, as_bytes(x).first(n)); !w)
          report = w.error();
      }
      ++k;
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The journal's own error (its side files are named after it).
  EXPECT_NE(report.find("File too large"), std::string::npos) << report;
  EXPECT_NE(report.find(kJournalFile), std::string::npos) << report;
  expect_recovered(dir);
  EXPECT_EQ(differing(snapshot(dir), before), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaryl::datafile
