// Fuzzes the rollback journal in two ways, chosen by bit 0 of byte 0.
//
// Raw: the rest of the input becomes "table.journal" beside three small
// table files, and a recovery rolls it back. Any error value is fine; a
// crash, a hang, an unbounded allocation or a change to a file outside the
// table's names is a finding.
//
// Steps: the rest of the input is read as steps a flush might take on the
// three files (overwrites and appends at any offset, cuts, replacements,
// new files), each journalled through the writers' hooks; rolling the
// journal back must then restore every file exactly (abort otherwise).
//
// Step layout: byte kind (mod 5), byte file (mod 3), uint16 offset, byte
// length, then `length` bytes for an overwrite or a replacement.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_atomic.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tessaryl;
namespace fs = std::filesystem;
using fuzz::scratch_dir;
using fuzz::write_file;

const char* const kFiles[] = {"table.dat", "table.f0", "table.f1i"};

std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string bytes;
    if (std::FILE* f = std::fopen(e.path().c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    }
    out[e.path().filename()] = bytes;
  }
  return out;
}

void seed(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  const std::uint8_t pattern[300] = {1, 2, 3, 4, 5, 6, 7, 8};
  write_file(dir / "table.dat", pattern, 40);
  write_file(dir / "table.f0", pattern, 300);
  write_file(dir / "table.f1i", pattern, 17);
  write_file(dir / "outside", pattern, 9);
}

void steps(const fs::path& dir, const std::uint8_t* p, std::size_t n) {
  datafile::Journal journal(dir);
  {
    datafile::JournalScope scope(journal);
    while (n >= 5) {
      const unsigned kind = p[0] % 5;
      const fs::path file = dir / kFiles[p[1] % 3];
      const std::uint64_t offset = p[2] | (std::uint64_t{p[3]} << 8);
      const std::size_t length = p[4];
      p += 5;
      n -= 5;
      const std::size_t take = std::min(length, n);
      const auto bytes = std::as_bytes(std::span(p, take));
      if (kind == 0 || kind == 3) {
        p += take;
        n -= take;
      }
      if (kind == 0) {  // overwrite or append through the in-place writer
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) continue;
        (void)grow::write_at(fd, file, offset, bytes);
        ::close(fd);
      } else if (kind == 1) {  // cut or extend
        const int fd = ::open(file.c_str(), O_RDWR);
        if (fd < 0) continue;
        if (journal.before_resize(fd, file, offset)) (void)::ftruncate(fd, static_cast<off_t>(offset));
        ::close(fd);
      } else if (kind == 2) {  // remove and create anew
        if (journal.before_replace(file)) (void)::unlink(file.c_str());
      } else if (kind == 3) {  // replace by rename
        (void)datafile::write_atomic(file, bytes);
      } else {  // create when missing
        if (journal.before_create(file)) {
          const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
          if (fd >= 0) ::close(fd);
        }
      }
    }
  }
  if (!journal.roll_back()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path& dir = scratch_dir();
  seed(dir);
  const auto before = contents(dir);
  if (data[0] & 1) {
    steps(dir, data + 1, size - 1);
    if (contents(dir) != before) std::abort();
    return 0;
  }
  write_file(dir / datafile::kJournalFile, data + 1, size - 1);
  (void)datafile::recover_journal(dir);
  auto after = contents(dir);
  if (after["outside"] != before.at("outside")) std::abort();
  return 0;
}
