#include "core/datafile/unlink_later.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/unique_fd.hpp"

namespace tessaryl::datafile {
namespace {

// Files below this size are freed at once: that costs less than starting a
// thread.
constexpr off_t kLaterFrom = off_t{16} << 20;

thread_local std::vector<int>* PENDING = nullptr;

void close_on_thread(std::vector<int> fds) {
  if (fds.empty()) return;
  try {
    std::thread([fds] {
      for (int fd : fds) (void)::close(fd);
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  for (int fd : fds) (void)::close(fd);
}

}  // namespace

void unlink_later(const std::filesystem::path& path) {
  int fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK).release();
  struct stat st {};
  const bool large = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     st.st_size >= kLaterFrom && st.st_nlink == 1;
  // The name goes now, whatever happens to the file behind it.
  (void)::unlink(path.c_str());
  if (!large) {
    if (fd >= 0) (void)::close(fd);
    return;
  }
  if (PENDING) {
    PENDING->push_back(fd);
    return;
  }
  close_on_thread({fd});
}

UnlinkScope::UnlinkScope() : previous_(std::exchange(PENDING, &pending_)) {}

UnlinkScope::~UnlinkScope() {
  PENDING = previous_;
  close_on_thread(std::move(pending_));
}

}  // namespace tessaryl::datafile
