/*
 * Takes a reader's hold in two layers, first the lock file's read hold, then the shared commit
 * gate, and gives them back in reverse order. Each layer is recorded only once granted, so the
 * destructor undoes just what an unfinished take got. The lock file's mutex is let go before the
 * wait for the gate.
 */
#include "core/table/state_hold.hpp"

#include "core/table/table.hpp"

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
  out.gate_ = flushgate::gate(dir);
  flushgate::CommitGate& commits = out.gate_->commits();
  // Here commits_ stays false, so give_back leaves the writer's gate alone.
  if (!commits.held_alone_here()) {
    if (block) {
      commits.lock_shared();
    } else if (!commits.try_lock_shared()) {
      return Out();  // the destructor gives the read hold back
    }
    out.commits_ = true;
  }
  return Out(std::move(out));
}

bool StateHold::others_open() const {
  if (!file_) return false;
  std::lock_guard<std::mutex> hold(file_->mutex());
  auto others = file_->others_in_use();
  return !others || *others;
}

// Clearing commits_ in the source keeps its destructor from unlocking the gate a second time.
StateHold::StateHold(StateHold&& o) noexcept
    : file_(std::move(o.file_)),
      gate_(std::move(o.gate_)),
      commits_(std::exchange(o.commits_, false)) {}

StateHold& StateHold::operator=(StateHold&& o) noexcept {
  if (this != &o) {
    // The old holds go first, while file_ and gate_ still lead to them.
    give_back();
    file_ = std::move(o.file_);
    gate_ = std::move(o.gate_);
    commits_ = std::exchange(o.commits_, false);
  }
  return *this;
}

StateHold::~StateHold() { give_back(); }

void StateHold::give_back() {
  if (commits_) gate_->commits().unlock_shared();
  commits_ = false;
  if (file_) {
    std::lock_guard<std::mutex> hold(file_->mutex());
    // A failing unlock leaves a read lock that the next release retries.
    (void)file_->drop_read_hold();
  }
  // Reset only after the guard's scope ends, since this may destroy the lock file and its mutex.
  file_.reset();
}

}  // namespace tessaryl::table
