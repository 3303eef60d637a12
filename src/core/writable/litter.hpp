// Litter of flushes that were killed or failed: hidden temporary files and
// kept backups of processes that no longer exist, and data files that no
// data manager of the committed table.dat names.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/table/table_dat.hpp"

namespace tessaryl::table {

// Removes from `dir` the hidden temporary and backup files (".{name}.tessaryl-
// tmp-{pid}-...", "-backup-{pid}-...", "-new-{pid}") of processes that no
// longer exist and, when `committed` is given, the data files "table.f{seq}",
// "table.f{seq}i" and "table.f{seq}_TSM{n}" of sequence numbers that none of
// its data managers has. Only a writer that holds the table's write lock may
// pass `committed`: another writer's files in the making would look like
// orphans. Failures are ignored.
void sweep_litter(const std::filesystem::path& dir, const TableDat* committed);

// Removes the regular files of `dir` whose names `doomed` picks; failures
// are ignored.
void remove_files_if(const std::filesystem::path& dir,
                     const std::function<bool(const std::string& name)>& doomed);

}  // namespace tessaryl::table
