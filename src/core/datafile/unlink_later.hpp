// unlink_later: removes a file that nothing needs any more without making
// the caller wait for the file system to free it. Freeing a large file's
// pages and blocks takes ext4 tens of milliseconds (about 40 ms for 128 MiB
// on a file system mounted with discard, paid by the next journal commit),
// which a flush that replaced the file would otherwise pay.
#pragma once

#include <filesystem>
#include <vector>

#include "core/base/unique_fd.hpp"

namespace tessaryl::datafile {

// Removes the name `path` at once. A large file is held open across the
// removal, so that the file system frees it only when that descriptor is
// closed: on a detached thread of its own, started when the calling
// thread's UnlinkScope ends (at once without one). Failures are ignored.
void unlink_later(const std::filesystem::path& path);

// Hands the descriptor `fd` of a removed file to the calling thread's
// UnlinkScope, which closes it with the files it frees; false, with `fd`
// left open, when there is no scope.
bool close_later(UniqueFd& fd);

// Holds back the freeing that unlink_later hands to a thread until it ends,
// so that it does not hold up a sync that the holder still makes.
class UnlinkScope {
 public:
  UnlinkScope();
  UnlinkScope(const UnlinkScope&) = delete;
  UnlinkScope& operator=(const UnlinkScope&) = delete;
  ~UnlinkScope();

 private:
  std::vector<int>* previous_;
  std::vector<int> pending_;
};

}  // namespace tessaryl::datafile
