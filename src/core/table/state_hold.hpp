// A hold on one committed state of a table directory, for a reader that
// reads the table's files over a while (a query statement): no writer of
// another process commits while it lasts (a read hold of table.lock, as an
// open in the automatic mode takes it, so a process that holds the write
// lock itself is let through), and no flush of this process either (the
// directory's commit gate, shared). A table without a usable table.lock is
// held against this process's flushes only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/lockfile/lock_file.hpp"

namespace tessaryl::table {

class StateHold {
 public:
  enum class Wait {
    // Waits as an open in the automatic mode waits; a wait that the kernel
    // refuses as a deadlock fails with EDEADLK instead of backing off, so
    // that a caller holding other tables can give them back.
    Block,
    // Takes nothing and gives none when another process holds the write
    // lock or a flush of this process runs or waits.
    Try,
  };

  // The hold of `dir`; none for Wait::Try when it is busy. An error when
  // table.lock cannot be opened or locked.
  static Result<std::optional<StateHold>, SysError> take(const std::filesystem::path& dir,
                                                         Wait wait);

  // Whether another process has the table's table.lock open (holds its
  // in-use range), and so may write the table once the hold goes; true when
  // that cannot be told, false for a table without a usable table.lock.
  bool others_open() const;
  // The directory's flush gate (looked up once, by take).
  const std::shared_ptr<flushgate::Gate>& gate() const { return gate_; }

  StateHold(StateHold&& o) noexcept;
  StateHold& operator=(StateHold&& o) noexcept;
  StateHold(const StateHold&) = delete;
  ~StateHold();

 private:
  StateHold() = default;
  void give_back();
  std::shared_ptr<lockfile::LockFile> file_;  // read-held when set
  std::shared_ptr<flushgate::Gate> gate_;
  bool commits_ = false;  // gate_'s commit gate held shared
};

}  // namespace tessaryl::table
