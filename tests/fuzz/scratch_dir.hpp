// A scratch directory for fuzz targets that must hand their input to code
// reading files: one per process, under /dev/shm when it exists (else $TMPDIR
// or /tmp), removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessaryl::fuzz {

inline const std::filesystem::path& scratch_dir() {
  namespace fs = std::filesystem;
  // Never destroyed before exit, so the atexit removal can still use it.
  static const fs::path& dir = *[] {
    const char* env = std::getenv("TMPDIR");
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : (env && *env ? env : "/tmp");
    std::string tmpl = base + "/tessaryl-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return new fs::path(tmpl);
  }();
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  (void)cleanup;
  return dir;
}

// Writes the bytes to `p`, replacing it; aborts when that fails.
inline void write_file(const std::filesystem::path& p, const std::uint8_t* data, std::size_t n) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (n != 0 && std::fwrite(data, 1, n, f) != n) std::abort();
  std::fclose(f);
}

}  // namespace tessaryl::fuzz
