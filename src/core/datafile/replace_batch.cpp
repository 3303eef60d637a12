/*
 * Gathers file replacements and removals for one directory and carries them out together under
 * that directory's flush gate. While a ReplaceBatchScope is alive, replace_file calls on its
 * thread for files directly in that directory write a new file beside the target and stage it;
 * other calls replace at once. Targets change only in put_all, which works in staging order and
 * stops changing files at the first failure. New files still staged when the batch is destroyed
 * are deleted.
 */
#include "core/datafile/replace_batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/datafile/journal.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/flushgate/flush_gate.hpp"

namespace tessaryl::datafile {
namespace {

thread_local ReplaceBatch* ACTIVE = nullptr;

// Removes `path` after the calling thread's journal kept it; nothing when it
// does not exist.
Result<void, SysError> remove_through_journal(const std::filesystem::path& path) {
  // lstat looks at the name itself, so a symbolic link is removed even when what it points to is
  // gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok;
    return Err(SysError::from_errno(errno));
  }
  if (auto fault = write_fault::check()) return Err(std::move(*fault));
  // The journal has to keep the file before the unlink; if it cannot, the file stays where it is.
  if (Journal* j = journal_for(path)) {
    if (auto kept = j->before_replace(path); !kept) return Err(kept.error().sys());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(SysError::from_errno(errno));
  return ok;
}

}  // namespace

ReplaceBatch::~ReplaceBatch() {
  // A fresh file removes its own new file unless it was put in place.
  for (const Staged& s : staged_)
    if (!s.fresh && !s.remove) (void)::unlink(s.tmp.c_str());
}

// Lets a later request for a target replace an earlier one. The dropped entry's new file is
// deleted, as no entry would name it any more. Returning straight after the erase matters, because
// the erase invalidates the iterator.
void ReplaceBatch::supersede(const std::filesystem::path& target) {
  for (auto it = staged_.begin(); it != staged_.end(); ++it) {
    if (it->target != target) continue;
    // A fresh file removes its own new file as it goes.
    if (!it->fresh && !it->remove) (void)::unlink(it->tmp.c_str());
    staged_.erase(it);
    return;
  }
}

Result<void, SysError> ReplaceBatch::add(const std::filesystem::path& path,
                                         const WriteContent& fill, Durability durability,
                                         bool exchange) {
  // Written before supersede runs, so a failed write leaves an earlier entry for this target
  // staged.
  TRY_ASSIGN(std::filesystem::path tmp, write_beside(path, fill, durability));
  supersede(path);
  staged_.push_back({std::move(tmp), path, exchange, nullptr});
  return ok;
}

void ReplaceBatch::adopt_staged(std::filesystem::path tmp, const std::filesystem::path& target) {
  supersede(target);
  staged_.push_back({std::move(tmp), target, true, nullptr});
}

void ReplaceBatch::remove(const std::filesystem::path& target) {
  supersede(target);
  Staged s;
  s.target = target;
  s.remove = true;
  staged_.push_back(std::move(s));
}

void ReplaceBatch::adopt(std::unique_ptr<FreshFile> file) {
  Staged s;
  // The path is read before the next line moves `file` away.
  s.target = file->path();
  s.fresh = std::move(file);
  staged_.push_back(std::move(s));
}

Result<void, SysError> ReplaceBatch::put_all() {
  if (staged_.empty()) return ok;
  const auto gate = flushgate::gate(dir_);
  std::unique_lock hold(*gate);
  // Emptying staged_ first keeps the destructor and a later put_all from handling these entries
  // again.
  std::vector<Staged> staged = std::exchange(staged_, {});
  Result<void, SysError> done = ok;
  for (const Staged& s : staged) {
    // After a failure the remaining entries are only discarded. If the second of three fails, the
    // first stays in place, the third's new file is deleted and the second's error is returned.
    if (!done) {
      if (!s.fresh && !s.remove) (void)::unlink(s.tmp.c_str());
      continue;
    }
    if (s.remove) {
      done = remove_through_journal(s.target);
      continue;
    }
    if (s.fresh) {
      if (auto put = s.fresh->put(); !put) done = Err(put.error().sys());
      continue;
    }
    done = put_in_place(s.tmp, s.target, s.exchange);
  }
  return done;
}

// Scopes can nest, each restoring the batch active before it. They must end in reverse order on
// the thread that made them, and the batch must outlive its scope.
ReplaceBatchScope::ReplaceBatchScope(ReplaceBatch& batch)
    : previous_(std::exchange(ACTIVE, &batch)) {}
ReplaceBatchScope::~ReplaceBatchScope() { ACTIVE = previous_; }

ReplaceBatch* active_batch(const std::filesystem::path& dir) {
  // Paths compare by their text, not by the directory they lead to: "./data" does not match
  // "data".
  return ACTIVE && ACTIVE->dir() == dir ? ACTIVE : nullptr;
}

Result<void, SysError> replace_file(const std::filesystem::path& path, const WriteContent& fill,
                                    Durability durability, bool exchange) {
  // Success here means only that the new contents are staged; the target keeps its old contents
  // until put_all.
  if (ACTIVE && path.parent_path() == ACTIVE->dir())
    return ACTIVE->add(path, fill, durability, exchange);
  // `durability` has no effect on this branch.
  if (exchange) return write_atomic_unsynced(path, fill);
  return write_atomic(path, fill, durability);
}

Result<void, SysError> replace_file(const std::filesystem::path& path,
                                    std::span<const std::byte> bytes, Durability durability) {
  return replace_file(path, WriteContent([&](int fd) { return write_all(fd, bytes); }), durability,
                      false);
}

}  // namespace tessaryl::datafile
