#include "core/datafile/unlink_later.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

namespace tessaryl::datafile {
namespace {

// Files below this size are removed at once: their removal costs less than
// starting a thread.
constexpr off_t kLaterFrom = off_t{16} << 20;

thread_local std::vector<std::string>* PENDING = nullptr;

void remove_on_thread(std::vector<std::string> names) {
  if (names.empty()) return;
  try {
    std::thread([names] {
      for (const std::string& n : names) (void)::unlink(n.c_str());
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  for (const std::string& n : names) (void)::unlink(n.c_str());
}

}  // namespace

void unlink_later(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLaterFrom ||
      st.st_nlink != 1) {
    (void)::unlink(path.c_str());
    return;
  }
  if (PENDING) {
    PENDING->push_back(path.native());
    return;
  }
  remove_on_thread({path.native()});
}

UnlinkScope::UnlinkScope() : previous_(std::exchange(PENDING, &pending_)) {}

UnlinkScope::~UnlinkScope() {
  PENDING = previous_;
  remove_on_thread(std::move(pending_));
}

}  // namespace tessaryl::datafile
