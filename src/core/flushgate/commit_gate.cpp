/*
 * Keeps the counts of holders and the owner's id under one mutex; readers and writers wait on the
 * same condition variable with different conditions, so releases wake everyone.
 */
#include "core/flushgate/commit_gate.hpp"

namespace tessaryl::flushgate {

void CommitGate::lock() {
  std::unique_lock<std::mutex> hold(mu_);
  if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
    ++depth_;
    return;
  }
  // Counted before the wait, which gives up mu_: readers arriving meanwhile see the waiting writer
  // and stay out.
  ++writers_waiting_;
  cv_.wait(hold, [&] { return depth_ == 0 && readers_ == 0; });
  --writers_waiting_;
  depth_ = 1;
  owner_ = std::this_thread::get_id();
}

void CommitGate::unlock() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (--depth_ != 0) return;
    owner_ = std::thread::id();
  }
  cv_.notify_all();
}

void CommitGate::lock_shared() {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return depth_ == 0 && writers_waiting_ == 0; });
  ++readers_;
}

bool CommitGate::try_lock_shared() {
  std::lock_guard<std::mutex> hold(mu_);
  if (depth_ != 0 || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

bool CommitGate::held_alone_here() {
  std::lock_guard<std::mutex> hold(mu_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void CommitGate::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    last = --readers_ == 0;
  }
  // While a reader remains no writer can enter, so only the last one out needs to wake anybody.
  if (last) cv_.notify_all();
}

}  // namespace tessaryl::flushgate
