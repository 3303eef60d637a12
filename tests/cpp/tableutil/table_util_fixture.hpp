// Small tables for the directory utilities' tests, made through the ASCII
// import, and helpers that list and compare directory trees.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/lockfile/lock_file.hpp"
#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/tableutil/ascii_import.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::tableutil::testing {

namespace fs = std::filesystem;

// A table of two rows at `dir`.
inline void make_table(const fs::path& dir) {
  fs::path text = dir;
  text += ".txt";
  tessaryl::testing::write_file(text, "a s\nI S\n1 one\n2 two\n");
  auto r = import_ascii(dir.string(), text.string());
  fs::remove(text);
  if (!r) throw std::runtime_error(r.error().message());
}

// Sets the table keyword `name` of the table at `dir` to a subtable
// reference stored exactly as `stored`.
inline void put_ref(const fs::path& dir, const std::string& name, const std::string& stored) {
  auto t = table::Table::open(dir, false);
  if (!t) throw std::runtime_error(t.error().message());
  auto wt = table::WritableTable::from_table(*t, {5, 0, lockfile::LockMode::NoLock});
  if (!wt) throw std::runtime_error(std::string(wt.error().message()));
  wt->mutable_desc().keywords.set(name, record::RecordValue(record::TableRef{stored}));
  wt->set_description_dirty();
  auto f = wt->flush();
  if (!f) throw std::runtime_error(f.error().message());
}

// Every path below `dir` (relative, sorted), directories with a trailing
// "/", symbolic links with " -> target".
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      rel += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessaryl::tableutil::testing
