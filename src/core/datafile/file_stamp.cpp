#include "core/datafile/file_stamp.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <utility>

#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {
namespace {

// Stamps of the files noted as made unwritten, oldest first; a few tables'
// worth at most (a table made and never written is forgotten in time).
constexpr std::size_t kMaxNoted = 1024;

struct Noted {
  std::mutex mu;
  std::deque<FileStamp> stamps;
};

Noted& noted() {
  static Noted* n = new Noted;  // never destroyed: flushes may run at exit
  return *n;
}

// The noted entry of the same file (device and inode) as `s`.
std::deque<FileStamp>::iterator find_file(std::deque<FileStamp>& stamps, const FileStamp& s) {
  for (auto it = stamps.begin(); it != stamps.end(); ++it)
    if (it->dev == s.dev && it->ino == s.ino) return it;
  return stamps.end();
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000u +
                       static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

void note_made_unwritten(const std::filesystem::path& path) {
  const auto s = stamp_of(path);
  if (!s) return;
  Noted& n = noted();
  std::lock_guard hold(n.mu);
  if (auto it = find_file(n.stamps, *s); it != n.stamps.end()) n.stamps.erase(it);
  if (n.stamps.size() >= kMaxNoted) n.stamps.pop_front();
  n.stamps.push_back(*s);
}

bool made_unwritten(const std::filesystem::path& path) {
  Noted& n = noted();
  {
    std::lock_guard hold(n.mu);
    if (n.stamps.empty()) return false;
  }
  const auto s = stamp_of(path);
  if (!s) return false;
  std::lock_guard hold(n.mu);
  const auto it = find_file(n.stamps, *s);
  if (it == n.stamps.end()) return false;
  if (*it == *s) return true;
  n.stamps.erase(it);  // written since: never unwritten again
  return false;
}

void forget_made_unwritten(const std::filesystem::path& path) {
  Noted& n = noted();
  {
    std::lock_guard hold(n.mu);
    if (n.stamps.empty()) return;
  }
  const auto s = stamp_of(path);
  if (!s) return;
  std::lock_guard hold(n.mu);
  if (auto it = find_file(n.stamps, *s); it != n.stamps.end()) n.stamps.erase(it);
}

bool any_made_unwritten() {
  Noted& n = noted();
  std::lock_guard hold(n.mu);
  return !n.stamps.empty();
}

}  // namespace tessaryl::datafile
