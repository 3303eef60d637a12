/*
 * Drives LockFile, posix::attach, posix::lookup and TableSyncData against real table.lock files,
 * with a second process on the other side of the locks. A test takes or gives back a lock under
 * the object's mutex, then starts a Child, which runs this same binary as a helper and reports
 * whether its own request was granted. Where a kernel answer or a delay has to be forced, a test
 * fills g_log and installs hook_fcntl or hook_sleep, which read their orders from g_log and record
 * what they saw there. The fixture resets g_log before a test and takes both hooks out after it.
 * While a lock is held, the file is read through the LockFile's own descriptor.
 */
#include "core/lockfile/lock_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lockfile/lock_format.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/error.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. Child copies the array so that the helper starts
// with the same environment plus one variable.
extern char** environ;

namespace tessaryl::lockfile {
namespace {

namespace fs = std::filesystem;
using objstream::ObjectStreamError;
using testing::TempDir;
using testing::write_file;

// ---- a second process ------------------------------------------------------
//
// Record locks belong to a process, so lock conflicts need a real second
// process. The test binary re-executes itself with kHelperEnv set; the
// helper runs one operation, prints one result line, then keeps its locks
// until its stdin is closed.
//
//   "acquire DIR r|w N"      attach DIR and LockFile::acquire(write, N);
//                            prints "1", "0" or "error CODE"
//   "probe DIR START LEN"    own descriptor, one F_SETLK write lock;
//                            prints "granted" or "refused"

constexpr char kHelperEnv[] = "TESSARYL_LOCK_TEST_HELPER";

// Writes straight to descriptor 1 with no stdio buffer in between: the parent must see the line
// while the helper is still blocked on its stdin, and the helper ends through _Exit, which need
// not flush streams. The odd cast discards the result of write, which glibc may mark as one not to
// be ignored.
void say(const std::string& s) {
  const std::string line = s + "\n";
  (void)!::write(1, line.data(), line.size());
}

// The spec is split at white space, so a directory with a space in its path would be read as two
// words. Failures are reported in the printed line and not in the exit code, which is 0 whenever
// this function returns.
int run_helper(const std::string& spec) {
  std::istringstream in(spec);
  std::string op, dir;
  in >> op >> dir;
  std::shared_ptr<LockFile> keep;  // held until stdin closes, with its locks
  if (op == "acquire") {
    std::string rw;
    std::uint32_t n = 1;
    in >> rw >> n;
    // Attaches without create, so table.lock must exist before the helper starts. On a missing
    // file the attach gives a placeholder, which grants what is asked and would make the answer
    // "1" meaningless.
    auto lf = posix::attach(dir, 0, LockMode::Default, false);
    if (!lf) {
      say("error " + std::to_string(lf.error().code));
    } else {
      keep = *lf;
      // The mutex guards the object during acquire and is let go at the end of this block. The
      // record lock does not depend on it and stays for as long as `keep` does.
      std::lock_guard g(keep->mutex());
      auto r = keep->acquire(rw == "w", n);
      say(!r ? "error " + std::to_string(r.error().code) : *r ? "1" : "0");
    }
  } else if (op == "probe") {
    long long start = 0, len = 0;
    in >> start >> len;
    // The descriptor stays open on purpose until the process ends, because closing it would drop
    // the lock just granted. AProbeRefusedByAnotherProcessKeepsWriteLocksUsable relies on the lock
    // outlasting the printed line.
    const int fd = ::open((fs::path(dir) / kLockFileName).c_str(), O_RDWR);
    struct ::flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // The descriptor is tested first, so a failed open prints "refused" as well and makes no fcntl
    // call.
    say(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? "granted" : "refused");
  } else {
    say("bad helper op");
  }
  // Blocks here with the locks held. read gives 0 once the parent has closed its end of the pipe,
  // which is what Child::finish does, or when the parent has died, so that no helper is left
  // behind.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Runs during static initialisation, before main, so a helper process never gets as far as running
// tests. What run_helper uses must therefore not depend on globals that are initialised later,
// such as those further down. _Exit leaves without static destructors or atexit handlers.
[[maybe_unused]] const int kHelperHook = [] {
  if (const char* spec = std::getenv(kHelperEnv)) std::_Exit(run_helper(spec));
  return 0;
}();

// Serves both operations, since they share one shape: for "acquire" `a` is r or w and `n` the
// number of attempts, for "probe" `a` is the start of the range as text and `n` its length.
std::string fmt_spec(const std::string& op, const fs::path& dir, const std::string& a,
                     std::uint32_t n) {
  return op + " " + dir.string() + " " + a + " " + std::to_string(n);
}

// One helper process together with the parent's ends of its two pipes. The helper keeps what it
// was granted for the lifetime of this object, so the scope of a Child is the time its lock is
// held.
class Child {
 public:
  // Strings and arrays are built before the fork, because other threads may be running and the
  // forked child could find the allocator locked. Between fork and exec it calls nothing but dup2,
  // execve and _exit.
  explicit Child(const std::string& spec) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // A process that starts with this variable becomes a helper through kHelperHook, so a running
    // test did not start with it and the entry added here is the one the helper finds.
    env.push_back(std::string(kHelperEnv) + "=" + spec);
    std::vector<char*> envp;
    // Pointers are taken only after `env` has its final size. Growing the vector moves the
    // strings, and a short string keeps its characters inside the string object, so a pointer
    // taken earlier would dangle.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char arg0[] = "lock_helper";
    char* argv[] = {arg0, nullptr};

    // O_CLOEXEC keeps these ends out of other helpers started meanwhile. If a later helper
    // inherited the write end of this one's stdin, closing it here would not end the input and
    // finish would hang. The copies that dup2 makes at 0 and 1 do not carry the flag and survive
    // the exec. The parent closes its copy of the output's write end so that line sees the end of
    // output when the helper dies.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~Child() { finish(); }

  pid_t pid() const { return pid_; }

  // The helper's next output line; "" when it ends or says nothing for a
  // (generous) minute.
  std::string line() {
    // Reads byte by byte, so nothing past the newline is taken from the pipe. The timeout starts
    // anew for each byte, and a line cut off by the end of output comes back as far as it got.
    std::string s;
    char c;
    while (true) {
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return s;
      if (::read(from_child_, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }

  // Lets the helper drop its locks and exit.
  void finish() {
    // Makes a second call harmless: a test may call finish itself and the destructor then calls it
    // again. It also covers a fork that failed, which leaves -1 here. Below, the helper's stdin
    // has to be closed before the wait, since the helper exits on end of input and both processes
    // would otherwise wait for each other. When waitpid has returned the process is gone, and its
    // record locks with it.
    if (pid_ <= 0) return;
    ::close(to_child_);
    ::close(from_child_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Gives "1", "0" or "error CODE". The Child is destroyed on return, after its line has been read,
// so a lock the helper was granted is gone again before the caller continues and one call does not
// disturb the next.
std::string acquire_in_child(const fs::path& dir, bool write, std::uint32_t n = 1) {
  Child c(fmt_spec("acquire", dir, write ? "w" : "r", n));
  return c.line();
}

// ---- hooks -----------------------------------------------------------------

struct HookLog {
  int table_setlk = 0;  // F_SETLK requests on the table range
  int setlkw = 0;       // blocking requests
  int sleeps = 0;
  // Counted from 1. The counter goes up before it is compared, so 0 matches no request and means
  // that none is failed.
  int fail_table_setlk_at = 0;  // fail the n-th table-range F_SETLK with fail_errno
  // Used for both kinds of forced failure, fail_setlkw and fail_table_setlk_at.
  int fail_errno = 0;
  bool fail_setlkw = false;
  // Counted down by the hook. With 2, the first two blocking requests are refused and the third
  // goes on to the checks below it and then to the kernel.
  int deadlock_setlkw = 0;  // blocking requests refused with EDEADLK before the real ones
  bool fail_probe = false;
  bool enolck = false;
  std::vector<std::uint32_t> count_seen;  // request count at each failure or sleep
  // Descriptor from which hook_sleep reads the request count. At -1 it records nothing, so
  // count_seen then holds entries from forced failures alone.
  int fd = -1;
};
// The hooks are plain functions with no context argument, so tests pass orders to them and read
// their records through this global. Tests that assign a fresh HookLog halfway also clear its fd.
HookLog g_log;

// Reads the big-endian request count at the start of the file. pread leaves the file offset alone,
// and a short read or an error counts as an empty list.
std::uint32_t count_at(int fd) {
  std::byte b[4];
  if (::pread(fd, b, 4, 0) != 4) return 0;
  return objstream::load<std::uint32_t>(b, false);
}

// Stands in for fcntl on lock requests and passes on whatever it has no order to fail. The order
// of the checks matters: ENOLCK hits every request, unlocks included, before anything is counted.
// Ranges are told apart by their start byte alone. An F_SETLK unlock of the table range is neither
// counted nor failed by the later checks, so a release after a forced failure reaches the kernel.
int hook_fcntl(int fd, int cmd, struct ::flock* fl) {
  if (g_log.enolck) {
    errno = ENOLCK;
    return -1;
  }
  if (fl->l_start == kProbeStart && g_log.fail_probe) {
    errno = EIO;
    return -1;
  }
  if (fl->l_start == kTableLockStart && cmd == F_SETLKW) {
    ++g_log.setlkw;
    if (g_log.deadlock_setlkw > 0) {
      --g_log.deadlock_setlkw;
      errno = EDEADLK;
      return -1;
    }
    if (g_log.fail_setlkw) {
      // The count is taken before the error is returned, at the moment the waiter should still be
      // registered. The caller removes its entry once it sees the error, so a later look would
      // find 0.
      g_log.count_seen.push_back(count_at(fd));
      errno = g_log.fail_errno;
      return -1;
    }
  }
  if (fl->l_start == kTableLockStart && cmd == F_SETLK && fl->l_type != F_UNLCK) {
    ++g_log.table_setlk;
    if (g_log.table_setlk == g_log.fail_table_setlk_at) {
      g_log.count_seen.push_back(count_at(fd));
      errno = g_log.fail_errno;
      return -1;
    }
  }
  return ::fcntl(fd, cmd, fl);
}

// Returns at once, so tests of repeated attempts run without the real delay between them.
void hook_sleep() {
  ++g_log.sleeps;
  if (g_log.fd >= 0) g_log.count_seen.push_back(count_at(g_log.fd));
}

// The whole file, read through the object's own descriptor: opening and
// closing another descriptor of table.lock would drop this process's locks.
std::string contents(const LockFile& lf) {
  std::string s;
  char buf[4096];
  for (off_t off = 0;;) {
    // Both the end of the file and an error end the loop and give what was read so far. An
    // explicit offset is used so that the shared descriptor's file position stays where it is.
    const ssize_t n = ::pread(lf.fd(), buf, sizeof buf, off);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// Does not check the length: the caller must know that `s` holds at least off + 4 bytes.
std::uint32_t be32_at(const std::string& s, std::size_t off) {
  return objstream::load<std::uint32_t>(reinterpret_cast<const std::byte*>(s.data()) + off, false);
}

std::string be32_str(std::uint32_t v) {
  std::string s(4, '\0');
  objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(s.data()), v, false);
  return s;
}

// Builds the list as it stands at the start of the file: a count word, then 8 bytes per entry, the
// process id followed by four zero bytes. Two ids give 4 + 2 * 8 = 20 bytes, and 32 ids fill the
// 260 bytes that come before the record's length word.
std::string request_list(std::initializer_list<std::int32_t> pids) {
  std::string s = be32_str(static_cast<std::uint32_t>(pids.size()));
  for (std::int32_t p : pids) s += be32_str(static_cast<std::uint32_t>(p)) + std::string(4, '\0');
  return s;
}

// ---- fixture ---------------------------------------------------------------

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = HookLog{}; }
  // The hooks are process-wide, so one left installed would act on the tests that run next.
  void TearDown() override {
    test_hooks::set_fcntl(nullptr);
    test_hooks::set_sleep(nullptr);
  }

  // Not created by the fixture, so that tests can tell whether an attach made it. Those that need
  // it without an attach that creates call create_directory themselves.
  fs::path dir() const { return tmp_.path() / "t"; }
  fs::path lock_path() const { return dir() / kLockFileName; }

  // A null result has two sources: an error, which is also recorded as a test failure here, and a
  // mode that gives no object.
  std::shared_ptr<LockFile> attach(bool create = true, LockMode mode = LockMode::Default,
                                   std::uint32_t interval = 5) {
    auto r = posix::attach(dir(), interval, mode, create);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }

  TempDir tmp_;
};

}  // namespace

// ---- LockMode --------------------------------------------------------------

TEST(LockModeTest, ParseIsExactAndLowerCase) {
  // An empty `number` marks a name that must be refused. The others carry the numeric value
  // expected of the parsed mode, and name() must give back the very text that was parsed.
  struct Case {
    const char* name;
    std::optional<int> number;
  };
  const Case cases[] = {
      {"permanent", 0},  {"permanentwait", 1}, {"auto", 2},   {"user", 3},
      {"autonoread", 4}, {"usernoread", 5},    {"nolock", 6}, {"default", 7},
      {"Auto", {}},      {" auto", {}},        {"auto ", {}}, {"", {}},
      {"DEFAULT", {}},   {"no lock", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = LockMode::parse(c.name);
    ASSERT_EQ(m.has_value(), c.number.has_value());
    if (m) {
      EXPECT_EQ(static_cast<int>(m->value), *c.number);
      EXPECT_EQ(m->name(), c.name);
    }
  }
}

// ---- TableSyncData ---------------------------------------------------------

TEST(TableSyncDataTest, EncodesTheDocumentedLayout) {
  const TableSyncData d{10, 3, 7, 9, {11}};
  const std::vector<std::byte> b = d.encode();
  const std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  ASSERT_EQ(s.size(), 61u);
  struct Word {
    std::size_t off;
    std::uint32_t value;
  };
  // The two length words count themselves but nothing before them. The word at 4 covers bytes 4 to
  // 61, so it is 57, and the one at 36 covers 36 to 61, so it is 25. The words at 8 and 40 are the
  // lengths of the type names "sync" and "Block" behind them, and 53 holds the number of counters,
  // here one, which follows at 57.
  for (const Word& w : {Word{0, 0xbebebebe}, Word{4, 57}, Word{8, 4}, Word{16, 1}, Word{20, 10},
                        Word{24, 3}, Word{28, 7}, Word{32, 9}, Word{36, 25}, Word{40, 5},
                        Word{49, 1}, Word{53, 1}, Word{57, 11}}) {
    SCOPED_TRACE(w.off);
    EXPECT_EQ(be32_at(s, w.off), w.value);
  }
  EXPECT_EQ(s.substr(12, 4), "sync");
  EXPECT_EQ(s.substr(44, 5), "Block");
}

TEST(TableSyncDataTest, RoundTripsAndPicksTheVersionByRowCount) {
  struct Case {
    TableSyncData d;
    std::size_t size;
    std::uint32_t version;
  };
  // The long form takes 57 bytes plus 4 for each counter, so four counters give 73. A row count of
  // 4294967295 still fits in 32 bits and keeps version 1. One more row needs version 2, whose row
  // count is 8 bytes wide, hence 36 instead of 32 and 65 instead of 61. The short form, with
  // column count -1, ends before the place where the long form has its Block.
  const Case cases[] = {
      {{10, 3, 7, 9, {11}}, 61, 1},
      {{0, 0, 0, 0, {}}, 57, 1},
      {{5, 2, 1, 4, {1, 2, 3, 0xffffffffu}}, 73, 1},
      {{4294967295ull, -1, 8, 0, {}}, 32, 1},  // short form
      {{4294967296ull, -1, 8, 0, {}}, 36, 2},
      {{4294967296ull, 4, 1, 2, {3}}, 65, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.nrow);
    const std::vector<std::byte> b = c.d.encode();
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(objstream::load<std::uint32_t>(b.data() + 16, false), c.version);
    auto back = TableSyncData::parse(b);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.d);
  }
}

TEST(TableSyncDataTest, ParseErrorTexts) {
  // Long form with two counters: Block at 36, k at 53, counters at 57, 61.
  const std::vector<std::byte> valid = TableSyncData{10, 3, 7, 9, {11, 12}}.encode();
  using Mutate = void (*)(std::vector<std::byte>&);
  // A change made to a fresh copy of the valid 65-byte record, and the exact error text that parse
  // must then give.
  struct Case {
    const char* what;
    Mutate mutate;
    std::string message;
  };
  // The arguments of truncated are the bytes wanted, the offset where they are wanted and the size
  // there is: a record cut to 22 bytes fails on the 4-byte row count at 20. Faults in the two
  // headers carry a prefix naming the part, while cuts inside the fields give the bare text. With
  // the huge counter count, the two real counters at 57 and 61 are read first, so the error is
  // about offset 65.
  const Case cases[] = {
      {"bad magic", [](auto& b) { b[0] = std::byte{0}; },
       "table.lock sync record: " + ObjectStreamError::bad_magic(0, 0x00bebebe).message()},
      {"other type", [](auto& b) { b[13] = std::byte{'i'}; },
       "table.lock sync record: " +
           ObjectStreamError::unexpected_type(20, "sync", "sinc").message()},
      {"cut in header", [](auto& b) { b.resize(10); },
       "table.lock sync record: " + ObjectStreamError::truncated(4, 8, 10).message()},
      {"version 3", [](auto& b) { objstream::store<std::uint32_t>(b.data() + 16, 3, false); },
       "unsupported table.lock sync version 3"},
      {"version 0", [](auto& b) { objstream::store<std::uint32_t>(b.data() + 16, 0, false); },
       "unsupported table.lock sync version 0"},
      {"cut in row count", [](auto& b) { b.resize(22); },
       ObjectStreamError::truncated(4, 20, 22).message()},
      {"cut in modify counter", [](auto& b) { b.resize(30); },
       ObjectStreamError::truncated(4, 28, 30).message()},
      {"cut in table change counter", [](auto& b) { b.resize(34); },
       ObjectStreamError::truncated(4, 32, 34).message()},
      {"other nested type", [](auto& b) { b[44] = std::byte{'b'}; },
       "table.lock sync Block: " +
           ObjectStreamError::unexpected_type(53, "Block", "block").message()},
      {"cut in Block header", [](auto& b) { b.resize(46); },
       "table.lock sync Block: " + ObjectStreamError::truncated(5, 44, 46).message()},
      {"Block version 2", [](auto& b) { objstream::store<std::uint32_t>(b.data() + 49, 2, false); },
       "unsupported table.lock Block version 2"},
      {"cut in counters", [](auto& b) { b.resize(63); },
       ObjectStreamError::truncated(4, 61, 63).message()},
      {"huge counter count",
       [](auto& b) { objstream::store<std::uint32_t>(b.data() + 53, 0xffffffffu, false); },
       ObjectStreamError::truncated(4, 65, 65).message()},
      {"version 2 cut in row count",
       [](auto& b) {
         // Version 2 has an 8-byte row count at 20 to 28. The cut at 26 would leave enough for a
         // 4-byte one, so the error shows that the version decides the width.
         objstream::store<std::uint32_t>(b.data() + 16, 2, false);
         b.resize(26);
       },
       ObjectStreamError::truncated(8, 20, 26).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> b = valid;
    c.mutate(b);
    auto r = TableSyncData::parse(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
  // Bytes after the record are not looked at.
  std::vector<std::byte> longer = valid;
  longer.resize(valid.size() + 7, std::byte{0x55});
  EXPECT_TRUE(TableSyncData::parse(longer).has_value());
}

// ---- file layout -----------------------------------------------------------

TEST_F(LockFileTest, CreateWritesZeroHeadAndTheRecordAt264) {
  auto lf = attach();
  ASSERT_TRUE(lf);
  EXPECT_TRUE(fs::is_directory(dir()));
  // A new file is the 260-byte request list and nothing else. The length word at 260 does not
  // exist yet, which get_info below reports as no record and not as an error.
  EXPECT_EQ(contents(*lf), std::string(260, '\0'));

  std::lock_guard g(lf->mutex());
  EXPECT_FALSE(lf->placeholder());
  EXPECT_FALSE(lf->write_locks_unusable());
  EXPECT_EQ(lf->lock_state(), LockState::None);
  EXPECT_EQ(lf->path(), lock_path());
  auto none = lf->get_info();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const TableSyncData d{10, 3, 7, 9, {11}};
  ASSERT_TRUE(lf->put_info(d).has_value());
  const std::string s = contents(*lf);
  // 325 is 264 plus the 61 bytes of this record. The offsets below are those of the encoded record
  // moved by 264: the row count from 20 to 284, the single counter from 57 to 321.
  ASSERT_EQ(s.size(), 325u);
  EXPECT_EQ(s.substr(0, 260), std::string(260, '\0'));  // request list untouched
  EXPECT_EQ(be32_at(s, 260), 61u);
  EXPECT_EQ(be32_at(s, 264), 0xbebebebeu);
  EXPECT_EQ(be32_at(s, 284), 10u);  // row count
  EXPECT_EQ(be32_at(s, 288), 3u);   // column count
  EXPECT_EQ(be32_at(s, 292), 7u);   // modify counter
  EXPECT_EQ(be32_at(s, 296), 9u);   // table change counter
  EXPECT_EQ(be32_at(s, 321), 11u);  // data-manager counter
  auto back = lf->get_info();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, d);

  // The short form is written back in the short form.
  const TableSyncData shortform{12, -1, 8, 0, {}};
  ASSERT_TRUE(lf->put_info(shortform).has_value());
  EXPECT_EQ(be32_at(contents(*lf), 260), 32u);
  back = lf->get_info();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, shortform);
}

TEST_F(LockFileTest, CreateLeavesAnExistingFileOf260BytesOrMoreAlone) {
  // 260 is the smallest size that counts as complete, and 300 is a file with something behind the
  // list. The filler is not zero, so an overwritten byte would show.
  for (std::size_t size : {260u, 300u}) {
    SCOPED_TRACE(size);
    TempDir t;
    const std::string content(size, 'x');
    write_file(t.path() / kLockFileName, content);
    auto lf = posix::attach(t.path(), 5, LockMode::Default, true);
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(contents(**lf), content);
  }
  // A shorter file gets 260 zero bytes over its start.
  fs::create_directory(dir());
  write_file(lock_path(), "abc");
  auto lf = attach();
  EXPECT_EQ(contents(*lf), std::string(260, '\0'));
}

TEST_F(LockFileTest, GetInfoFindsNoRecordWhereTheLengthWordSaysNone) {
  struct Case {
    const char* what;
    std::string content;
  };
  const std::string head(260, '\0');
  const std::vector<std::byte> rec = TableSyncData{1, 1, 1, 1, {1}}.encode();
  const std::string record(reinterpret_cast<const char*>(rec.data()), rec.size());
  // The last two cases sit just past their limits: 0x4000001 is one above the largest length
  // accepted, and 62 is one more than the 61 bytes that follow the word. A length that cannot be
  // right reads as no record, not as an error.
  const Case cases[] = {
      {"file ends before the word", head + std::string(2, '\0')},
      {"no word at all", head},
      {"length 0", head + be32_str(0) + record},
      {"length above 0x4000000", head + be32_str(0x4000001) + record},
      {"record beyond the end", head + be32_str(62) + record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    write_file(t.path() / kLockFileName, c.content);
    const int fd = ::open((t.path() / kLockFileName).c_str(), O_RDONLY);
    // Uses the form that takes a bare descriptor. The file is not attached in this process, so
    // closing the descriptor afterwards drops no lock.
    auto r = LockFile::get_info(fd, false);
    ::close(fd);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->has_value());
  }

  // A record that is there but bad gives its error text.
  fs::create_directory(dir());
  write_file(lock_path(), head + be32_str(8) + std::string(8, 'z'));
  auto lf = attach(false);
  std::lock_guard g(lf->mutex());
  auto bad = lf->get_info();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "table.lock sync record: " + ObjectStreamError::bad_magic(0, 0x7a7a7a7a).message());
}

// ---- attach and the registry -----------------------------------------------

TEST_F(LockFileTest, MissingLockFileWithoutCreateGivesAPlaceholderAndCreatesNothing) {
  fs::create_directory(dir());
  auto lf = attach(false);
  ASSERT_TRUE(lf);
  EXPECT_FALSE(fs::exists(lock_path()));
  {
    std::lock_guard g(lf->mutex());
    EXPECT_TRUE(lf->placeholder());
    EXPECT_TRUE(lf->write_locks_unusable());
    EXPECT_GE(lf->fd(), 0);  // "/dev/null"
    // With no descriptor in either locker there is nothing to take a record lock on. The acquire
    // below is granted and noted in lock_state alone, and put_info succeeds without storing
    // anything, as the get_info after it shows.
    EXPECT_EQ(lf->table_locker().fd, -1);
    EXPECT_EQ(lf->inuse_locker().fd, -1);
    EXPECT_EQ(lf->inuse_locker().start, 1);
    EXPECT_EQ(lf->inuse_locker().length, 1);
    EXPECT_TRUE(lf->is_current());

    auto w = lf->acquire(true, 1);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(*w);
    EXPECT_EQ(lf->lock_state(), LockState::Write);
    EXPECT_TRUE(lf->put_info(TableSyncData{1, 1, 1, 1, {1}}).has_value());
    auto info = lf->get_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->has_value());
    EXPECT_TRUE(lf->release().has_value());
    EXPECT_EQ(lf->lock_state(), LockState::None);
  }
  EXPECT_FALSE(fs::exists(lock_path()));
  // As long as the file is still missing, the same placeholder is handed out again, also by
  // lookup.
  EXPECT_EQ(attach(false), lf);
  EXPECT_EQ(posix::lookup(dir()), lf);

  // Attaching with create replaces the placeholder with a real object.
  auto real = attach(true);
  ASSERT_TRUE(real);
  EXPECT_NE(real, lf);
  EXPECT_FALSE(real->placeholder());
  EXPECT_TRUE(fs::exists(lock_path()));
  EXPECT_FALSE(lf->is_current());
}

TEST_F(LockFileTest, PlaceholderIsReplacedOnceTheFileAppears) {
  fs::create_directory(dir());
  // Kept in a variable to the end of the test. Were it freed, the new object could land at the
  // same address and the comparison below would say nothing.
  auto ph = attach(false);
  write_file(lock_path(), std::string(260, '\0'));
  EXPECT_FALSE(ph->is_current());
  EXPECT_EQ(posix::lookup(dir()), nullptr);
  auto real = attach(false);
  ASSERT_TRUE(real);
  EXPECT_NE(real, ph);
  EXPECT_FALSE(real->placeholder());
}

TEST_F(LockFileTest, NoLockModeGivesNothingAndTouchesNothing) {
  auto r = posix::attach(dir(), 5, LockMode::NoLock, true);
  ASSERT_TRUE(r.has_value());
  // Success with a null pointer, so a caller of attach has to check the pointer as well as the
  // result.
  EXPECT_EQ(*r, nullptr);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(LockFileTest, OpenFailureIsASystemError) {
  fs::create_directory(dir());
  fs::create_directory(lock_path());  // a directory cannot be opened read-write
  // A missing file without create gives a placeholder, but one that exists and cannot be opened is
  // an error for both values of create.
  for (bool create : {false, true}) {
    auto r = posix::attach(dir(), 5, LockMode::Default, create);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EISDIR);
  }
}

// Descriptors of this process open on `file`.
int open_descriptors(const fs::path& file) {
  int n = 0;
  // The links under /proc/self/fd hold resolved paths, so the file's path must be resolved too
  // before comparing. canonical throws if the file does not exist. A link that cannot be read
  // gives an empty path, which does not match.
  const fs::path want = fs::canonical(file);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == want) ++n;
  }
  return n;
}

TEST_F(LockFileTest, EverySpellingOfADirectoryGetsTheOneObjectAndDescriptor) {
  auto first = attach(true, LockMode::Default, 5);
  ASSERT_TRUE(first);
  fs::create_directory_symlink(dir(), tmp_.path() / "link");
  const fs::path spellings[] = {
      dir(),
      dir() / ".",
      dir() / ".." / "t",
      tmp_.path() / "link",
      fs::relative(dir(), fs::current_path()),
  };
  for (const fs::path& p : spellings) {
    SCOPED_TRACE(p);
    for (bool create : {false, true}) {
      // Interval and mode differ from the first attach on purpose. The object already exists, so
      // both are ignored: the interval stays 5, and the in-use length stays 1 where Permanent
      // would have made it 2.
      auto again = posix::attach(p, 99, LockMode::Permanent, create);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, first);
    }
    EXPECT_EQ(posix::lookup(p), first);
  }
  EXPECT_EQ(first->interval(), 5u);  // the first attach's values stay
  EXPECT_EQ(first->inuse_locker().length, 1);
  EXPECT_EQ(open_descriptors(lock_path()), 1);
}

TEST_F(LockFileTest, LookupNeverOpensAnything) {
  fs::create_directory(dir());
  write_file(lock_path(), std::string(260, '\0'));
  EXPECT_EQ(posix::lookup(dir()), nullptr);
  EXPECT_EQ(open_descriptors(lock_path()), 0);
}

TEST_F(LockFileTest, ALockSurvivesASecondAttach) {
  auto lf = attach();
  {
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(*lf->acquire(true, 1));
  }
  // A second attach must not open (and close) another descriptor: closing
  // one would drop the write lock.
  for (int i = 0; i < 3; ++i) {
    auto other = attach(i % 2 == 0);
    EXPECT_EQ(other, lf);
  }
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  EXPECT_EQ(acquire_in_child(dir(), false), "0");
}

// Why the process keeps one descriptor per table.lock: closing any other
// descriptor of the file drops every record lock the process holds on it.
TEST_F(LockFileTest, ClosingASecondDescriptorWouldDropTheLocks) {
  auto lf = attach();
  {
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(*lf->acquire(true, 1));
  }
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  ::close(::open(lock_path().c_str(), O_RDONLY));
  EXPECT_EQ(acquire_in_child(dir(), true), "1");
}

TEST_F(LockFileTest, DroppingTheLastHandleClosesTheDescriptorAndItsLocks) {
  auto lf = attach();
  {
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(*lf->acquire(true, 1));
  }
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  // This was the last reference, so whatever lookup consults must not keep the object alive. The
  // write lock was not released first and goes with the descriptor.
  lf.reset();
  EXPECT_EQ(open_descriptors(lock_path()), 0);
  EXPECT_EQ(posix::lookup(dir()), nullptr);
  EXPECT_EQ(acquire_in_child(dir(), true), "1");
  auto fresh = attach(false);
  EXPECT_EQ(fresh->lock_state(), LockState::None);
}

TEST_F(LockFileTest, ARecreatedFileGetsANewObject) {
  auto old = attach();
  // `old` still has the removed file open, so the new file cannot be given the same inode number
  // and stays distinguishable from it.
  fs::remove(lock_path());
  write_file(lock_path(), std::string(260, '\0'));
  EXPECT_FALSE(old->is_current());
  EXPECT_EQ(posix::lookup(dir()), nullptr);
  auto fresh = attach(false);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(fresh->is_current());
  EXPECT_EQ(posix::lookup(dir()), fresh);
}

// ---- locks between processes -----------------------------------------------

TEST_F(LockFileTest, ReadAndWriteLocksBetweenProcesses) {
  struct Case {
    bool parent_write;
    bool child_write;
    const char* child_gets;
  };
  // Two readers are the one pair that can share the lock. The rounds use the same object, so each
  // has to end in state None, or a lock left over would decide the next round's answer.
  const Case cases[] = {
      {false, false, "1"}, {false, true, "0"}, {true, false, "0"}, {true, true, "0"}};
  auto lf = attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parent_write ? "w" : "r") + (c.child_write ? "w" : "r"));
    {
      std::lock_guard g(lf->mutex());
      ASSERT_TRUE(*lf->acquire(c.parent_write, 1));
    }
    EXPECT_EQ(acquire_in_child(dir(), c.child_write), c.child_gets);
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(lf->release().has_value());
    EXPECT_EQ(lf->lock_state(), LockState::None);
  }
}

TEST_F(LockFileTest, AChildsWriteLockRefusesThisProcessUntilItEnds) {
  auto lf = attach();
  {
    // Leaving the block destroys the guard first and then the Child, whose destructor waits for
    // the helper to end. The lock is therefore free by the time the request after the block is
    // made.
    Child holder(fmt_spec("acquire", dir(), "w", 1));
    ASSERT_EQ(holder.line(), "1");
    std::lock_guard g(lf->mutex());
    EXPECT_FALSE(*lf->acquire(true, 1));
    EXPECT_FALSE(*lf->acquire(false, 1));
    EXPECT_EQ(lf->lock_state(), LockState::None);
  }
  std::lock_guard g(lf->mutex());
  EXPECT_TRUE(*lf->acquire(true, 1));
  EXPECT_EQ(lf->lock_state(), LockState::Write);
}

TEST_F(LockFileTest, ReleaseReadGivesUpOnlyAReadLock) {
  auto lf = attach();
  std::unique_lock g(lf->mutex());
  ASSERT_TRUE(*lf->acquire(false, 1));
  ASSERT_TRUE(lf->release_read().has_value());
  EXPECT_EQ(lf->lock_state(), LockState::None);
  EXPECT_EQ(acquire_in_child(dir(), true), "1");

  ASSERT_TRUE(*lf->acquire(true, 1));
  ASSERT_TRUE(lf->release_read().has_value());
  EXPECT_EQ(lf->lock_state(), LockState::Write);
  EXPECT_EQ(acquire_in_child(dir(), false), "0");
}

TEST_F(LockFileTest, HeldLocksSatisfyWeakerRequestsWithoutDowngrading) {
  auto lf = attach();
  std::lock_guard g(lf->mutex());
  ASSERT_TRUE(*lf->acquire(true, 1));
  // Has to be answered from the state held, without a new record lock. Locks of one process
  // replace each other, so a read lock set on the same range would turn the write lock into a read
  // lock.
  EXPECT_TRUE(*lf->acquire(false, 1));
  EXPECT_EQ(lf->lock_state(), LockState::Write);
  ASSERT_TRUE(lf->release().has_value());
  // A write request in state Read upgrades through the same record lock.
  ASSERT_TRUE(*lf->acquire(false, 1));
  ASSERT_TRUE(*lf->acquire(true, 1));
  EXPECT_EQ(lf->lock_state(), LockState::Write);
  // A child asking for a read lock tells the two apart: it would get one beside a read lock, so
  // the refusal shows that the upgrade reached the kernel.
  EXPECT_EQ(acquire_in_child(dir(), false), "0");
}

TEST_F(LockFileTest, InUseRangeIsLongerForThePermanentModes) {
  struct Case {
    LockMode mode;
    std::int64_t length;
    const char* byte2;
  };
  // No acquire is made here: the attach itself locks the range, from byte 1 on. The probes ask for
  // write locks, which conflict with a read lock as well. Byte 2 is taken only by the two
  // permanent modes.
  for (const Case& c :
       {Case{LockMode::Permanent, 2, "refused"}, Case{LockMode::PermanentWait, 2, "refused"},
        Case{LockMode::Default, 1, "granted"}, Case{LockMode::Auto, 1, "granted"}}) {
    SCOPED_TRACE(c.mode.name());
    TempDir t;
    auto lf = posix::attach(t.path(), 5, c.mode, true);
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ((*lf)->inuse_locker().start, 1);
    EXPECT_EQ((*lf)->inuse_locker().length, c.length);
    Child byte1(fmt_spec("probe", t.path(), "1", 1));
    EXPECT_EQ(byte1.line(), "refused");
    Child byte2(fmt_spec("probe", t.path(), "2", 1));
    EXPECT_EQ(byte2.line(), c.byte2);
  }
}

// ---- waiting ---------------------------------------------------------------

TEST_F(LockFileTest, AWaiterRegistersRetriesOnceASecondAndRemovesItselfWhenItGivesUp) {
  auto lf = attach();
  Child holder(fmt_spec("acquire", dir(), "w", 1));
  ASSERT_EQ(holder.line(), "1");
  test_hooks::set_fcntl(&hook_fcntl);
  test_hooks::set_sleep(&hook_sleep);
  // Set after the attach, since there is no descriptor before it. From here on hook_sleep notes
  // the request count.
  g_log.fd = lf->fd();

  std::lock_guard g(lf->mutex());
  auto r = lf->acquire(true, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // With three attempts, the first request is refused and the process lists itself, then three
  // more requests follow with a sleep between one and the next. That gives four requests and two
  // sleeps, and the count read 1 at both sleeps.
  EXPECT_EQ(g_log.table_setlk, 4);  // one, then three more
  EXPECT_EQ(g_log.sleeps, 2);
  EXPECT_EQ(g_log.count_seen, (std::vector<std::uint32_t>{1, 1}));
  const std::string s = contents(*lf);
  EXPECT_EQ(be32_at(s, 0), 0u);
  EXPECT_EQ(be32_at(s, 4), static_cast<std::uint32_t>(::getpid()));  // left beyond the count
  EXPECT_EQ(lf->lock_state(), LockState::None);

  // One attempt does not register at all.
  g_log = HookLog{};
  EXPECT_FALSE(*lf->acquire(true, 1));
  EXPECT_EQ(g_log.table_setlk, 1);
  EXPECT_EQ(g_log.sleeps, 0);
}

TEST_F(LockFileTest, ABlockedWaiterInAnotherProcessIsListedUntilItGetsTheLock) {
  auto lf = attach();
  {
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(*lf->acquire(true, 1));
  }
  // 0 attempts means a request that blocks until it is granted, so the child stays in the list
  // until the release below.
  Child waiter(fmt_spec("acquire", dir(), "w", 0));
  // Wait (generously) for the child to register in the request list.
  bool listed = false;
  // At most 6000 looks 10 ms apart, about a minute. They read through the object's own descriptor,
  // so they do not disturb the write lock held.
  for (int i = 0; i < 6000 && !listed; ++i) {
    const std::string s = contents(*lf);
    listed = be32_at(s, 0) == 1 && be32_at(s, 4) == static_cast<std::uint32_t>(waiter.pid());
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listed);
  {
    std::lock_guard g(lf->mutex());
    EXPECT_EQ(lf->request_count(), 1u);
    ASSERT_TRUE(lf->release().has_value());
  }
  EXPECT_EQ(waiter.line(), "1");
  // The child prints its line after acquire has returned, and it has taken itself off the list by
  // then, so no further wait is needed. It still holds the write lock, which is why the read
  // request below is refused.
  EXPECT_EQ(be32_at(contents(*lf), 0), 0u);
  std::lock_guard g(lf->mutex());
  EXPECT_FALSE(*lf->acquire(false, 1));
}

TEST_F(LockFileTest, AWaitEndingInAnErrorStillRemovesTheEntry) {
  struct Case {
    const char* what;
    std::uint32_t nattempts;
    bool fail_setlkw;
    int fail_table_setlk_at;
    int code;
  };
  // In the third case the first table request is the initial try and the second the first retry,
  // both refused by the holder's real lock. The third request is then failed with EIO. The two
  // blocking cases get past the initial try in the same way and fail in F_SETLKW, where EINTR too
  // is handed to the caller.
  const Case cases[] = {
      {"blocking wait interrupted", 0, true, 0, EINTR},
      {"blocking wait fails", 0, true, 0, EIO},
      {"second retry fails", 3, false, 3, EIO},
  };
  auto lf = attach();
  Child holder(fmt_spec("acquire", dir(), "w", 1));
  ASSERT_EQ(holder.line(), "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_log = HookLog{};
    g_log.fail_setlkw = c.fail_setlkw;
    g_log.fail_table_setlk_at = c.fail_table_setlk_at;
    g_log.fail_errno = c.code;
    test_hooks::set_fcntl(&hook_fcntl);
    test_hooks::set_sleep(&hook_sleep);

    std::lock_guard g(lf->mutex());
    auto r = lf->acquire(true, c.nattempts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    ASSERT_FALSE(g_log.count_seen.empty());
    EXPECT_EQ(g_log.count_seen.back(), 1u);  // registered while waiting
    EXPECT_EQ(lf->request_count(), 0u);      // and removed after the error
    EXPECT_EQ(lf->lock_state(), LockState::None);
  }
}

TEST_F(LockFileTest, RemoveReqIdDropsThisProcessDeadProcessesAndNonPositiveIds) {
  // Gives an id that belonged to a process now gone. It must be reaped as well, because a zombie's
  // id still counts as an existing process.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);

  auto lf = attach();
  // Six entries make 4 + 6 * 8 = 52 bytes, and the rest of the 260 is filled with a marker. The
  // parent and process 1 are alive and not this process, so they remain, in the same order, as 20
  // bytes. The other four entries go.
  const std::string list =
      request_list({dead, 0, static_cast<std::int32_t>(::getppid()), ::getpid(), -5, 1});
  std::string head = list + std::string(260 - list.size(), '\x77');
  { ASSERT_EQ(::pwrite(lf->fd(), head.data(), head.size(), 0), 260); }
  std::lock_guard g(lf->mutex());
  ASSERT_TRUE(lf->remove_req_id().has_value());
  const std::string s = contents(*lf);
  const std::string kept = request_list({static_cast<std::int32_t>(::getppid()), 1});
  EXPECT_EQ(s.substr(0, kept.size()), kept);
  // Bytes after the kept entries stay as they were.
  EXPECT_EQ(s.substr(kept.size(), 260 - kept.size()), head.substr(kept.size()));
}

TEST_F(LockFileTest, AFullRequestListIsLeftAlone) {
  auto lf = attach();
  std::string full = be32_str(32);
  // 4 + 32 * 8 = 260, the whole list. The entries name process 1, which is alive, so dropping dead
  // processes makes no room. The waiter then tries again without being listed and must not change
  // a byte.
  for (int i = 0; i < 32; ++i) full += be32_str(1) + std::string(4, '\0');
  ASSERT_EQ(full.size(), 260u);
  { ASSERT_EQ(::pwrite(lf->fd(), full.data(), full.size(), 0), 260); }
  Child holder(fmt_spec("acquire", dir(), "w", 1));
  ASSERT_EQ(holder.line(), "1");
  test_hooks::set_sleep(&hook_sleep);
  std::lock_guard g(lf->mutex());
  EXPECT_FALSE(*lf->acquire(true, 2));
  EXPECT_EQ(g_log.sleeps, 1);
  EXPECT_EQ(contents(*lf).substr(0, 260), full);
}

// ---- the probe and unusable write locks ------------------------------------

TEST_F(LockFileTest, AProbeRefusedByAnotherProcessKeepsWriteLocksUsable) {
  fs::create_directory(dir());
  write_file(lock_path(), std::string(260, '\0'));
  // The helper holds a lock on the probe byte until the test ends. The attach's own probe is then
  // refused because of a conflict, which shows that locking works and is no reason to give up on
  // write locks.
  Child prober(fmt_spec("probe", dir(), std::to_string(kProbeStart), 1));
  ASSERT_EQ(prober.line(), "granted");
  auto lf = attach(false);
  std::lock_guard g(lf->mutex());
  EXPECT_FALSE(lf->write_locks_unusable());
  EXPECT_TRUE(*lf->acquire(true, 1));
  EXPECT_EQ(acquire_in_child(dir(), false), "0");  // a real record lock
}

TEST_F(LockFileTest, AProbeErrorMakesWriteLocksUnusable) {
  // Installed before the attach, because the probe is made during it.
  test_hooks::set_fcntl(&hook_fcntl);
  g_log.fail_probe = true;
  auto lf = attach();
  std::lock_guard g(lf->mutex());
  EXPECT_TRUE(lf->write_locks_unusable());
  EXPECT_FALSE(lf->placeholder());

  // Write locks are granted without a record lock; nothing is written.
  EXPECT_TRUE(*lf->acquire(true, 1));
  EXPECT_EQ(g_log.table_setlk, 0);
  EXPECT_EQ(lf->lock_state(), LockState::Write);
  EXPECT_TRUE(lf->put_info(TableSyncData{1, 1, 1, 1, {1}}).has_value());
  EXPECT_EQ(contents(*lf), std::string(260, '\0'));
  // The helper is a fresh process without the hook, so its request is a real one. It is granted
  // although this process is in state Write, which shows that no record lock backs that state.
  EXPECT_EQ(acquire_in_child(dir(), true), "1");
}

// ---- ENOLCK ----------------------------------------------------------------

TEST_F(LockFileTest, ENOLCKIsNotedOnceAndEveryLockIsGranted) {
  test_hooks::set_fcntl(&hook_fcntl);
  g_log.enolck = true;
  // The flag belongs to the process and an earlier test may have set it, which would keep the
  // message from being printed here. The old value is put back at the end.
  const bool noted_before = enolck_note::NOTED.exchange(false);

  ::testing::internal::CaptureStderr();
  auto lf = attach();
  TempDir other;
  // A second object meets ENOLCK as well, so the single message expected below is one for the
  // process and not one per LockFile.
  auto lf2 = posix::attach(other.path(), 5, LockMode::Default, true);
  {
    std::lock_guard g(lf->mutex());
    EXPECT_FALSE(lf->write_locks_unusable());
    EXPECT_TRUE(*lf->acquire(false, 1));
    EXPECT_TRUE(*lf->acquire(true, 1));
    EXPECT_TRUE(lf->release().has_value());
    EXPECT_TRUE(*lf->acquire(true, 0));  // the blocking request too
    EXPECT_TRUE(*lf->acquire(true, 1));
    // Goes around LockFile to show that a bare FileLocker also turns ENOLCK into a granted lock.
    const FileLocker direct{kTableLockStart, 1, lf->fd()};
    EXPECT_TRUE(direct.try_flock(FlockType::Write).value());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "LockFile: locks not supported on this filesystem (ENOLCK); proceeding without\n");
  EXPECT_TRUE(enolck_note::NOTED.load());
  enolck_note::NOTED.store(noted_before);
}

TEST_F(LockFileTest, TryFlockReportsOtherErrors) {
  const FileLocker bad{0, 1, -1};
  // Of the fcntl errors, ENOLCK is treated as a grant, but a bad descriptor comes back as an
  // error.
  auto r = bad.try_flock(FlockType::Read);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EBADF);
}

TEST_F(LockFileTest, AReadHoldKeepsAReadLockUntilTheLastHoldGoes) {
  auto lf = attach();
  std::lock_guard g(lf->mutex());
  ASSERT_TRUE(lf->hold_read().has_value());
  EXPECT_EQ(lf->lock_state(), LockState::None);  // a hold is no handle's lock
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  // A read lock and a write lock taken and given back meanwhile leave the
  // hold its read lock: a write lock becomes one.
  ASSERT_TRUE(*lf->acquire(false, 1));
  ASSERT_TRUE(lf->release_read().has_value());
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  ASSERT_TRUE(*lf->acquire(true, 1));
  ASSERT_TRUE(lf->release().has_value());
  EXPECT_EQ(lf->lock_state(), LockState::None);
  // The two requests together pin down what the hold has left: a reader gets in, so the write lock
  // is gone, and a writer does not, so a read lock remains.
  EXPECT_EQ(acquire_in_child(dir(), false), "1");
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  // Holds are counted. This makes two, so the first drop leaves the read lock in place and the
  // second one gives it up.
  ASSERT_TRUE(lf->hold_read().has_value());
  ASSERT_TRUE(lf->drop_read_hold().has_value());
  EXPECT_EQ(acquire_in_child(dir(), true), "0");
  ASSERT_TRUE(lf->drop_read_hold().has_value());
  EXPECT_EQ(lf->read_holds(), 0u);
  EXPECT_EQ(acquire_in_child(dir(), true), "1");
}

TEST_F(LockFileTest, AWaitRefusedAsADeadlockGivesUpTheReadLockAndWaitsAgain) {
  auto lf = attach();
  {
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(*lf->acquire(false, 1));
  }
  auto reader = std::make_unique<Child>(fmt_spec("acquire", dir(), "r", 1));
  ASSERT_EQ(reader->line(), "1");
  // Two blocking requests are refused as the kernel would refuse two readers that both want to
  // upgrade. Later ones are real and wait for the helper's read lock to go.
  g_log.deadlock_setlkw = 2;
  test_hooks::set_fcntl(&hook_fcntl);
  // The other reader goes a moment later; the upgrade then gets on.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader->finish();
  });
  {
    std::lock_guard g(lf->mutex());
    auto r = lf->acquire(true, 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(lf->lock_state(), LockState::Write);
    EXPECT_EQ(lf->request_count(), 0u);
  }
  ender.join();
  EXPECT_GE(g_log.setlkw, 1);
  EXPECT_EQ(acquire_in_child(dir(), false), "0");
}

TEST_F(LockFileTest, AnUpgradeThatAlwaysDeadlocksEndsInEdeadlk) {
  // With maxwait, after retries that gave the read lock up for the other
  // process's sake; with deadlock_fails, at once, keeping it for the caller
  // to give back. Nothing stays listed either way.
  for (const bool deadlock_fails : {false, true}) {
    SCOPED_TRACE(deadlock_fails ? "deadlock_fails" : "maxwait");
    // The second round starts with no hook and clean counters, so that its own attach and read
    // lock are real.
    test_hooks::set_fcntl(nullptr);
    g_log = HookLog{};
    auto lf = attach();
    std::lock_guard g(lf->mutex());
    ASSERT_TRUE(*lf->acquire(false, 1));
    Child reader(fmt_spec("acquire", dir(), "r", 1));
    ASSERT_EQ(reader.line(), "1");
    // More refusals than the test could use up, so no blocking request gets through.
    g_log.deadlock_setlkw = 1 << 30;
    test_hooks::set_fcntl(&hook_fcntl);
    // The third argument bounds the wait and the fourth asks for failure at the first deadlock. In
    // the first round the read lock is given up between retries, so the state ends as None after
    // several requests. In the second a single request is made and the caller still has its read
    // lock.
    auto r = lf->acquire(true, 0, deadlock_fails ? 0 : 1, deadlock_fails);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EDEADLK);
    EXPECT_EQ(lf->lock_state(), deadlock_fails ? LockState::Read : LockState::None);
    EXPECT_EQ(lf->request_count(), 0u);
    if (deadlock_fails) {
      EXPECT_EQ(g_log.setlkw, 1);
    } else {
      EXPECT_GT(g_log.setlkw, 1);
    }
    test_hooks::set_fcntl(nullptr);
    ASSERT_TRUE(lf->release().has_value());
  }
}

TEST_F(LockFileTest, AWriterHoldingNothingLetsListedProcessesGoFirst) {
  auto lf = attach(true, LockMode::Default, 5);
  // Overwrites the start of the file with no more bytes than the list has. An empty list is just
  // the count word, so the earlier entry stays behind it but no longer counts.
  const auto put_list = [&](const std::string& list) {
    ASSERT_EQ(::pwrite(lf->fd(), list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
  };
  const auto lock_and_release = [&] {
    std::lock_guard g(lf->mutex());
    auto r = lf->acquire(true, 0);
    ASSERT_TRUE(r.has_value() && *r);
    ASSERT_TRUE(lf->release().has_value());
  };
  // A live process other than this one waits (the test's parent stands in):
  // the writer waits for it to go.
  put_list(request_list({static_cast<std::int32_t>(::getppid())}));
  std::atomic<bool> got{false};
  std::thread writer([&] {
    lock_and_release();
    got = true;
  });
  // Well below the second after which a writer goes ahead anyway, so a writer that has finished by
  // now did not wait for the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  put_list(request_list({}));
  writer.join();
  EXPECT_TRUE(got.load());
  // A waiter that stays listed holds the writer up a second at most (once
  // its patience since it last let others in has run out).
  put_list(request_list({static_cast<std::int32_t>(::getppid())}));
  std::this_thread::sleep_for(kWriterPatience * 2);
  const auto start = std::chrono::steady_clock::now();
  lock_and_release();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The sleep hook is not installed, so the wait is real. The lower bound leaves a little slack
  // below one second and the upper one leaves room for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  put_list(request_list({}));
}

TEST_F(LockFileTest, ANewReaderLetsAListedWriterGoFirst) {
  auto lf = attach(true, LockMode::Default, 5);
  const auto put_list = [&](const std::string& list) {
    ASSERT_EQ(::pwrite(lf->fd(), list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
  };
  // A live process other than this one waits (the test's parent stands in).
  put_list(request_list({static_cast<std::int32_t>(::getppid())}));
  // -1 until acquire returns, then 1 for a lock granted and 0 for a refusal or an error.
  std::atomic<int> got{-1};
  std::thread reader([&] {
    std::lock_guard g(lf->mutex());
    auto r = lf->acquire(false, 0);
    got = r && *r ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got.load(), -1);
  {
    // The reader gives the mutex up while it waits.
    std::lock_guard g(lf->mutex());
    EXPECT_EQ(lf->lock_state(), LockState::None);
  }
  put_list(request_list({}));
  reader.join();
  EXPECT_EQ(got.load(), 1);
  // The reader's thread has ended, but its lock is still there: the state belongs to the LockFile
  // and the record lock to the process, not to a thread.
  std::lock_guard g(lf->mutex());
  EXPECT_EQ(lf->lock_state(), LockState::Read);
}

}  // namespace tessaryl::lockfile
