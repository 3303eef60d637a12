// FileStamp: which file a path leads to (device and inode) and, to tell that
// nothing changed it since, its size and change time. Every write, truncation
// or rename of a file moves its change time; the kernel gives it in
// nanoseconds where the file system keeps them (fine-grained once queried on
// current Linux).
//
// Also the files this process made together with their table's rows and has
// not written since (holes, default records of zeros): a flush fills those in
// place rather than writing them anew, since the journal notes holes and
// default records without copying them and cached pages cost less to
// overwrite than new ones. Known by their stamps, so that a file changed by
// anyone, or another file at the same path, is not taken for one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessaryl::datafile {

struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (a symbolic link is followed);
// none when there is no such file.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// Notes the file at `path` as made with its table's rows and not written
// since. Thread-safe, as are the two below.
void note_made_unwritten(const std::filesystem::path& path);
// Whether the file at `path` is one noted so and unchanged since.
bool made_unwritten(const std::filesystem::path& path);
// Forgets the file at `path`, written (or about to be) by this process.
void forget_made_unwritten(const std::filesystem::path& path);
// Whether any file is noted (cheap: no file is looked at).
bool any_made_unwritten();

}  // namespace tessaryl::datafile
