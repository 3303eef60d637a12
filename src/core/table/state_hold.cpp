#include "core/table/state_hold.hpp"

#include "core/table/table.hpp"

#include <sys/stat.h>

#include <mutex>
#include <utility>

namespace tessaryl::table {

namespace fs = std::filesystem;

Result<std::optional<StateHold>, SysError> StateHold::take(const fs::path& dir, Wait wait) {
  using Out = std::optional<StateHold>;
  const bool block = wait == Wait::Block;
  StateHold out;
  auto attached = lockfile::posix::attach(dir, 5, lockfile::LockMode::Auto, false);
  if (!attached) return Err(std::move(attached).error());
  if (*attached && !(*attached)->placeholder()) {
    std::shared_ptr<lockfile::LockFile> file = std::move(attached).value();
    std::lock_guard<std::mutex> hold(file->mutex());
    TRY_ASSIGN(const bool held, file->hold_read(0, block, /*deadlock_fails=*/true));
    if (!held) return Out();
    out.file_ = std::move(file);
  }
  // A thread that holds the commit gate alone is this table's writer: it
  // reads what it wrote.
  std::shared_ptr<flushgate::Gate> gate = flushgate::gate(dir);
  flushgate::CommitGate& commits = gate->commits();
  if (!commits.held_alone_here()) {
    if (block) {
      commits.lock_shared();
    } else if (!commits.try_lock_shared()) {
      return Out();  // the destructor gives the read hold back
    }
    out.commits_ = std::move(gate);
  }
  return Out(std::move(out));
}

StateHold::Generation StateHold::generation(const fs::path& dir) {
  Generation out;
  out.record = lock_sync_data(dir);
  struct stat st {};
  if (::stat((dir / "table.dat").c_str(), &st) == 0)
    out.dat = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
               static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  return out;
}

bool StateHold::others_open() const {
  if (!file_ || file_->write_locks_unusable()) return false;
  std::lock_guard<std::mutex> hold(file_->mutex());
  auto probe = file_->inuse_locker().try_flock(lockfile::FlockType::Write);
  if (!probe) return true;
  if (!*probe) return true;
  // Granted: back to the read lock that marks this process as a user.
  (void)file_->inuse_locker().try_flock(lockfile::FlockType::Read);
  return false;
}

StateHold::StateHold(StateHold&& o) noexcept
    : file_(std::move(o.file_)), commits_(std::move(o.commits_)) {}

StateHold& StateHold::operator=(StateHold&& o) noexcept {
  if (this != &o) {
    give_back();
    file_ = std::move(o.file_);
    commits_ = std::move(o.commits_);
  }
  return *this;
}

StateHold::~StateHold() { give_back(); }

void StateHold::give_back() {
  if (commits_) commits_->commits().unlock_shared();
  commits_.reset();
  if (file_) {
    std::lock_guard<std::mutex> hold(file_->mutex());
    // A failing unlock leaves a read lock that the next release retries.
    (void)file_->drop_read_hold();
  }
  file_.reset();
}

}  // namespace tessaryl::table
