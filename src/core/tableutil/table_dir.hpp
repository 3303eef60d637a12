// What the utilities ask of a table directory before touching it, and the
// hidden siblings they build a new directory in (or move an old one to)
// before it appears under, or leaves, its name. Stateless apart from a
// process-wide counter; safe from several threads.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::tableutil {

// True when `path` is a directory holding a regular file table.dat, both
// taken following symbolic links; any failure counts as false.
bool looks_like_table(const std::filesystem::path& path);

// True only when `path` itself (lstat: not a symbolic link to one) is a
// directory and its entry table.dat is a regular file (not a link to one):
// the proof asked for before a directory is removed or replaced.
bool proves_table(const std::filesystem::path& path);

// `path` made absolute and clean: joined to the current directory when
// relative, "." and empty components (a trailing separator too) dropped,
// ".." resolved as the system resolves it (table::absolute_dir).
std::filesystem::path clean_absolute(const std::filesystem::path& path);

// True when `inner` equals `outer` or lies below it, component by component.
// REQUIRES: both clean_absolute.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A free name beside `target` in the same directory:
// ".{name}.tessaryl-{purpose}-{pid}-{n}". Nothing is created.
// REQUIRES: target is clean_absolute and not the root.
std::filesystem::path temp_sibling(const std::filesystem::path& target, const std::string& purpose);

// Whether a new table may be made at `path`: nothing is there, or an empty
// directory (not a symbolic link), which is nothing to lose.
bool free_for_table(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing is at `to` (never replaces).
Result<void, SysError> rename_noreplace(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Removes a directory tree without following symbolic links inside it.
Result<void, SysError> remove_tree(const std::filesystem::path& path);

}  // namespace tessaryl::tableutil
