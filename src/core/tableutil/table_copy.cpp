#include "core/tableutil/table_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/base/debug_text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/datafile/durable.hpp"
#include "core/datafile/journal_format.hpp"
#include "core/datafile/journal_rollback.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/record/paths.hpp"
#include "core/table/staged_dir.hpp"
#include "core/table/table.hpp"
#include "core/tableutil/table_dir.hpp"

namespace fs = std::filesystem;

namespace tessaryl::tableutil {
namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferChunk = std::size_t{1} << 20;

std::string sys_text(int code) { return SysError::from_errno(code).text; }

UtilError create_error(const fs::path& p, int code) {
  return UtilError::io("cannot create " + debug::quote(p.native()) + ": " + sys_text(code));
}

UtilError copy_error(const fs::path& p, int code) {
  return UtilError::io("cannot copy to " + debug::quote(p.native()) + ": " + sys_text(code));
}

// Copies the bytes of `in` to `out` in the kernel where it can, through a
// buffer where it cannot (another file system on an old kernel, special
// files); the errno of the failure otherwise.
int copy_bytes(int in, int out) {
  bool kernel = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      kernel = false;
    }
    buf.resize(kBufferChunk);
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

Result<void, UtilError> copy_one_file(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return Err(copy_error(to, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Err(copy_error(to, errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return Err(copy_error(to, errno));
  if (const int e = copy_bytes(in.get(), out.get()); e != 0) return Err(copy_error(to, e));
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return Err(copy_error(to, errno));
  if (::close(out.release()) != 0) return Err(copy_error(to, errno));
  return ok;
}

bool skipped_name(std::string_view name) {
  return name.starts_with('.') || (name.size() >= 5 && name.ends_with(".lock"));
}

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The row count opening the source reports, written into the copy's
// table.dat; nothing when either side cannot be read.
void carry_row_count(const fs::path& from, const fs::path& to) {
  if (!is_regular(from / "table.dat")) return;
  auto t = table::Table::open(from, true);
  if (!t) return;
  (void)patch_row_count(to / "table.dat", t->nrow());
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// What a copy takes of one directory, names as listed (in listing order):
// its regular files and its subdirectories. Names that begin with "." or
// end in ".lock", symbolic links and special files are left out.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

Result<Listing, UtilError> list_dir(const fs::path& from) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
  if (!dir) {
    return Err(
        UtilError::io("cannot read " + debug::quote(from.native()) + ": " + sys_text(errno)));
  }
  Listing out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return Err(UtilError::io(sys_text(errno)));
      break;
    }
    if (skipped_name(utf8::lossy(e->d_name))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((from / e->d_name).c_str(), &st) != 0) return Err(UtilError::io(sys_text(errno)));
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) out.files.emplace_back(e->d_name);
    if (type == DT_DIR) out.dirs.emplace_back(e->d_name);
  }
  return out;
}

// The files of the table directory `from` (not its subdirectories) copied
// into `to` as one committed state of the table, with the row count it
// reports written into the copy's table.dat; its subdirectories are given.
// Writers of other processes are kept out by a read hold of table.lock, as
// an open takes it (waiting while another process holds the write lock;
// this process's own write lock lets it through); without a usable
// table.lock the files are copied again while a change shows. Flushes of
// this process are kept out by the directory's commit gate. A live writer's
// rollback journal is not copied: the copy is the committed table.
Result<std::vector<std::string>, UtilError> copy_table_files(const fs::path& from,
                                                            const fs::path& to) {
  constexpr std::uint32_t kInterval = 5;
  std::shared_ptr<lockfile::LockFile> lock;
  if (auto attached = lockfile::posix::attach(from, kInterval, lockfile::LockMode::Auto, false);
      attached && *attached && !(*attached)->placeholder()) {
    lock = std::move(attached).value();
  }
  std::vector<std::string> made;
  std::vector<std::string> dirs;
  std::optional<UtilError> failure;
  const auto copy_once = [&]() -> Result<void, table::TableDatError> {
    const std::shared_lock<flushgate::CommitGate> commit(flushgate::gate(from)->commits());
    // What an earlier attempt copied goes first.
    for (const std::string& name : made) ::unlink((to / name).c_str());
    made.clear();
    failure.reset();
    // A flush that was killed is undone, as an open undoes it; a journal
    // still there after that is a live writer's, whose steps the copy must
    // not take. One that cannot be undone here is copied, for the copy's
    // own open to undo.
    const bool recovered = datafile::recover_journal(from).has_value();
    auto listing = list_dir(from);
    if (!listing) failure = std::move(listing).error();
    for (std::size_t i = 0; listing && i < listing->files.size() && !failure; ++i) {
      const std::string& name = listing->files[i];
      if (recovered && name == datafile::kJournalFile) continue;
      if (auto copied = copy_one_file(from / name, to / name); !copied) {
        failure = std::move(copied).error();
      } else {
        made.push_back(name);
      }
    }
    if (failure) return Err(table::TableDatError::storage(failure->message()));
    dirs = std::move(listing->dirs);
    carry_row_count(from, to);
    return ok;
  };
  auto copied = table::read_generation(from, lock.get(), 0, copy_once);
  if (!copied) return Err(failure ? *failure : UtilError::io(copied.error().message()));
  return dirs;
}

// Copies the directory `from` to `to`, which must not exist; `to` is made
// with mode 0777 less the umask. A table directory's own files are one
// committed state (copy_table_files); each subdirectory, a subtable
// included, is copied after them, as a state of its own.
Result<void, UtilError> copy_dir(const fs::path& from, const fs::path& to) {
  if (::mkdir(to.c_str(), 0777) != 0) return Err(create_error(to, errno));
  std::vector<std::string> dirs;
  if (is_regular(from / "table.dat")) {
    TRY_ASSIGN(dirs, copy_table_files(from, to));
  } else {
    TRY_ASSIGN(Listing listing, list_dir(from));
    for (const std::string& name : listing.files) TRY(copy_one_file(from / name, to / name));
    dirs = std::move(listing.dirs);
  }
  for (const std::string& name : dirs) TRY(copy_dir(from / name, to / name));
  return ok;
}

// The identity of a directory, links followed; none when it is not one.
std::optional<std::pair<dev_t, ino_t>> dir_identity(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// Creates the missing directories of `dir` below `base` (which exists).
// REQUIRES: within(dir, base).
Result<void, UtilError> make_inner_dirs(const fs::path& base, const fs::path& dir) {
  fs::path at = base;
  const fs::path rel = dir.lexically_relative(base);
  for (const fs::path& part : rel) {
    at /= part;
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err(create_error(at, ENOTDIR));
      continue;
    }
    if (::mkdir(at.c_str(), 0777) != 0) return Err(create_error(at, errno));
  }
  return ok;
}

// Follows the subtable references of the copied tables (see copy_table).
Result<void, UtilError> deep_walk(const fs::path& source, const fs::path& copy) {
  std::set<std::pair<dev_t, ino_t>> copied;
  if (auto id = dir_identity(source)) copied.insert(*id);
  std::vector<std::pair<fs::path, fs::path>> stack{{source, copy}};
  while (!stack.empty()) {
    auto [s, d] = std::move(stack.back());
    stack.pop_back();
    auto t = table::Table::open(s, true);
    if (!t) continue;
    std::vector<std::string> refs;
    subtable_paths(t->desc().keywords, refs);
    subtable_paths(t->desc().private_keywords, refs);
    for (const std::string& r : refs) {
      const fs::path from = record::lexical_normalize(record::resolve_subtable(r, s));
      if (!from.is_absolute() || from == source || !within(from, source)) continue;
      const auto id = dir_identity(from);
      if (!id || !copied.insert(*id).second) continue;
      const fs::path to = copy / from.lexically_relative(source);
      struct stat st;
      if (::lstat(to.c_str(), &st) != 0) {
        TRY(make_inner_dirs(copy, to.parent_path()));
        TRY(copy_dir(from, to));
      } else if (!S_ISDIR(st.st_mode)) {
        continue;
      }
      stack.emplace_back(from, to);
    }
  }
  return ok;
}

// The directories of `dir`'s parent chain that do not exist, outermost
// first.
std::vector<fs::path> missing_parents(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.insert(missing.begin(), p);
  }
  return missing;
}

}  // namespace

void subtable_paths(const record::TableRecord& rec, std::vector<std::string>& out) {
  for (const record::RecordValue& v : rec.values) {
    if (const record::TableRef* t = v.table()) {
      out.push_back(t->path);
    } else if (const record::TableRecord* nested = v.record()) {
      subtable_paths(*nested, out);
    }
  }
}

bool patch_row_count(const fs::path& table_dat, std::uint64_t nrow) {
  UniqueFd fd(::open(table_dat.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return false;
  // magic, length, name length: the name and the version follow.
  std::byte head[12];
  auto got = datafile::pread_full(fd.get(), 0, head);
  if (!got || !*got) return false;
  auto be32 = [](const std::byte* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
  };
  if (be32(head) != 0xbebebebeu || be32(head + 8) != 5) return false;
  std::byte rest[9];  // "Table", then the version
  got = datafile::pread_full(fd.get(), 12, rest);
  if (!got || !*got || std::memcmp(rest, "Table", 5) != 0) return false;
  const std::uint32_t version = be32(rest + 5);
  if (version != 2 && version != 3) return false;
  const std::size_t field = version == 2 ? 4 : 8;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 21 + field) return false;
  std::vector<std::byte> bytes(size);
  got = datafile::pread_full(fd.get(), 0, bytes);
  if (!got || !*got) return false;
  for (std::size_t i = 0; i < field; ++i) {
    bytes[21 + i] = static_cast<std::byte>((nrow >> (8 * (field - 1 - i))) & 0xff);
  }
  return datafile::write_atomic(table_dat, bytes).has_value();
}

Result<void, UtilError> copy_table(const std::string& source, const std::string& dest, bool deep) {
  struct stat st;
  if (source.empty() || ::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err(UtilError::no_table(source));
  }
  if (dest.empty()) return Err(UtilError::invalid("cannot copy to an empty path"));
  if (!free_for_table(dest)) return Err(UtilError::exists(dest));
  const fs::path from = clean_absolute(source);
  const fs::path to = clean_absolute(dest);
  if (to == to.root_path() || !free_for_table(to)) return Err(UtilError::exists(dest));

  // Into itself: by name, or after resolving the links of both (the
  // destination's parent may be a link into the source).
  std::error_code ec;
  const fs::path real_from = fs::weakly_canonical(from, ec);
  const fs::path real_to = fs::weakly_canonical(to, ec);
  if (within(to, from) || (!real_from.empty() && !real_to.empty() && within(real_to, real_from))) {
    return Err(UtilError::invalid("cannot copy table " + source + " into itself (" + dest + ")"));
  }

  const std::vector<fs::path> parents = missing_parents(to);
  for (const fs::path& p : parents) {
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
      const int e = errno;
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) ::rmdir(it->c_str());
      return Err(create_error(p, e));
    }
  }
  const fs::path temp = temp_sibling(to, "copy");
  auto built = [&]() -> Result<void, UtilError> {
    TRY(copy_dir(from, temp));
    if (deep) TRY(deep_walk(from, temp));
    // On disk whole before it has its name: a crash after the rename never
    // shows a table with missing or empty files.
    if (auto synced = datafile::sync_tree(temp); !synced)
      return Err(copy_error(to, synced.error().code));
    if (auto r = table::move_into_place(temp, to, table::Replace::Never); !r) {
      if (r.error().code == EEXIST) return Err(UtilError::exists(dest));
      return Err(create_error(to, r.error().code));
    }
    return ok;
  }();
  if (!built) {
    (void)remove_tree(temp);
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) ::rmdir(it->c_str());
  }
  return built;
}

}  // namespace tessaryl::tableutil
