/*
 * Implements a reader/writer lock and the per-thread record that lets a thread take it again
 * without blocking on itself. A hold looks its gate up in that record: a hit raises a depth count,
 * a miss locks the gate and adds an entry. Release lowers the count and unlocks at zero. The
 * record is thread-local, so a hold must be released on the thread that took it.
 */
#include "python/tables/call_gate.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "python/errors.hpp"
#include "python/without_gil.hpp"

namespace tessaryl::python {

// Counting itself as waiting before it sleeps is what makes lock_shared hold back new readers, so
// readers_ can only drain to zero.
void CallGate::lock() {
  std::unique_lock<std::mutex> hold(mu_);
  ++writers_waiting_;
  cv_.wait(hold, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool CallGate::try_lock() {
  std::lock_guard<std::mutex> hold(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void CallGate::unlock() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    writer_ = false;
  }
  // Readers and writers sleep on the same condition variable, so waking just one could pick a
  // thread whose condition is still false.
  cv_.notify_all();
}

void CallGate::lock_shared() {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool CallGate::try_lock_shared() {
  std::lock_guard<std::mutex> hold(mu_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

void CallGate::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

// Both fields change under one hold of the mutex, so a waiting writer next sees readers_ above
// zero and keeps waiting.
void CallGate::downgrade() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    writer_ = false;
    ++readers_;
  }
  // Readers waiting behind this writer may come in (unless another writer
  // waits).
  cv_.notify_all();
}

namespace {

// The gates the calling thread holds, with how and how many times.
struct Held {
  const CallGate* gate = nullptr;
  bool exclusive = false;
  int depth = 0;
};
thread_local std::vector<Held> held_gates;

Held* find_held(const CallGate* gate) {
  for (Held& h : held_gates)
    if (h.gate == gate) return &h;
  return nullptr;
}

// Takes `gate` without waiting while the interpreter lock is held: tries
// first, then releases the interpreter lock for the wait, so that the thread
// that holds the gate can take the interpreter lock to finish its call.
void take(CallGate& gate, bool exclusive) {
  if (exclusive ? gate.try_lock() : gate.try_lock_shared()) return;
  without_gil([&] { exclusive ? gate.lock() : gate.lock_shared(); });
}

}  // namespace

GateHold::GateHold(std::shared_ptr<void> owner, CallGate& gate, Mode mode)
    : owner_(std::move(owner)), gate_(&gate), exclusive_(mode == Mode::Write) {
  if (Held* h = find_held(gate_)) {
    if (exclusive_ && !h->exclusive) {
      gate_ = nullptr;
      raise(PyErrorKind::Runtime,
            "a table cannot be changed from within a call of this thread that reads it");
    }
    // A read inside a write hold lands here too: the entry goes from depth 1 to 2 and stays
    // exclusive.
    ++h->depth;
    nested_ = true;
    return;
  }
  take(*gate_, exclusive_);
  held_gates.push_back({gate_, exclusive_, 1});
}

std::optional<GateHold> GateHold::try_take(std::shared_ptr<void> owner, CallGate& gate,
                                           Mode mode) {
  if (find_held(&gate)) return GateHold(std::move(owner), gate, mode);
  const bool exclusive = mode == Mode::Write;
  if (!(exclusive ? gate.try_lock() : gate.try_lock_shared())) return std::nullopt;
  held_gates.push_back({&gate, exclusive, 1});
  GateHold out;
  out.owner_ = std::move(owner);
  out.gate_ = &gate;
  out.exclusive_ = exclusive;
  return out;
}

// The source loses its gate pointer, so its destructor gives nothing back and the depth count
// passes over unchanged.
GateHold::GateHold(GateHold&& o) noexcept
    : owner_(std::move(o.owner_)),
      lease_(std::move(o.lease_)),
      gate_(std::exchange(o.gate_, nullptr)),
      exclusive_(o.exclusive_),
      nested_(o.nested_) {}

GateHold& GateHold::operator=(GateHold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    lease_ = std::move(o.lease_);
    gate_ = std::exchange(o.gate_, nullptr);
    exclusive_ = o.exclusive_;
    nested_ = o.nested_;
  }
  return *this;
}

GateHold::~GateHold() { release(); }

void GateHold::release() {
  lease_ = table::ReadLease::Use();
  if (!gate_) return;
  Held* h = find_held(gate_);
  if (h && --h->depth == 0) {
    // Taken from the entry, not from this hold, since a nested read may be the last to go on a
    // gate locked for writing. It is copied first because the erase invalidates h.
    const bool exclusive = h->exclusive;
    held_gates.erase(held_gates.begin() + (h - held_gates.data()));
    exclusive ? gate_->unlock() : gate_->unlock_shared();
  }
  gate_ = nullptr;
  owner_.reset();
}

void GateHold::downgrade() {
  if (!gate_ || nested_ || !exclusive_) return;
  Held* h = find_held(gate_);
  // At a depth above 1 another hold of this thread may still rely on exclusive access, so the gate
  // stays as it is.
  if (!h || !h->exclusive || h->depth != 1) return;
  gate_->downgrade();
  h->exclusive = false;
  exclusive_ = false;
}

std::optional<GateHold::Mode> GateHold::held(const CallGate& gate) {
  const Held* h = find_held(&gate);
  if (!h) return std::nullopt;
  return h->exclusive ? Mode::Write : Mode::Read;
}

bool GateHold::holds_any() { return !held_gates.empty(); }

}  // namespace tessaryl::python
