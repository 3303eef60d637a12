/*
 * Deletes leftovers of interrupted writes from a table directory, choosing them by file name. The
 * sweep builds a name test and hands it to a general directory walk, which removes the regular
 * files that pass. Hidden names are judged by whether the process id in them still exists, data
 * files by whether the committed table still uses their sequence number.
 */
#include "core/writable/litter.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

// The process id after `marker` in a hidden name, or none.
std::optional<long long> owner_pid(std::string_view name, std::string_view marker) {
  // With marker ".tessaryl-tmp-", ".table.dat.tessaryl-tmp-812-3" gives 812. "812x" after the
  // marker gives none, since the digits must run to the end of the name or to a '-'.
  const std::size_t at = name.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(at + marker.size());
  long long pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || end == rest.data() || pid <= 0) return std::nullopt;
  if (end != rest.data() + rest.size() && *end != '-') return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and just probes the process. Only ESRCH counts as gone: EPERM means
// the process exists under another user, so its files stay.
bool gone(long long pid) {
  if (pid == static_cast<long long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The sequence number of a data-file name "table.f{seq}", "table.f{seq}i" or
// "table.f{seq}_TSM{n}"; none for any other name.
std::optional<unsigned long> data_file_seq(std::string_view name) {
  constexpr std::string_view kPrefix = "table.f";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  unsigned long seq = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seq);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  const std::string_view tail(end, rest.data() + rest.size() - end);
  if (tail.empty() || tail == "i") return seq;
  // "table.f12_TSM0" gives 12, while "table.f12_TSM" gives none for want of digits.
  if (!tail.starts_with("_TSM") || tail.size() == 4) return std::nullopt;
  for (char c : tail.substr(4))
    if (c < '0' || c > '9') return std::nullopt;
  return seq;
}

}  // namespace

void remove_files_if(const fs::path& dir,
                     const std::function<bool(const std::string& name)>& doomed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code st;
    // A separate error code keeps one failed removal from ending the walk through `ec`.
    if (doomed(it->path().filename().native()) && it->is_regular_file(st))
      fs::remove(it->path(), st);
  }
}

void sweep_litter(const fs::path& dir, const TableDat* committed) {
  std::set<unsigned long> seqs;
  if (committed) {
    for (const columnset::DataManager& dm : committed->column_set.data_managers)
      seqs.insert(dm.seq);
  }
  remove_files_if(dir, [&](const std::string& name) {
    if (name.starts_with(".")) {
      for (std::string_view marker : {".tessaryl-tmp-", ".tessaryl-backup-", ".tessaryl-new-"}) {
        if (auto pid = owner_pid(name, marker); pid && gone(*pid)) return true;
      }
      return false;
    }
    // Without a committed table `seqs` is empty, and going on would doom every data file.
    if (!committed) return false;
    const auto seq = data_file_seq(name);
    return seq && !seqs.contains(*seq);
  });
}

}  // namespace tessaryl::table
