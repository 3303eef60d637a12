// The real tables written by other software, in shared/corpus beside the
// project. Tests that use them skip when the folder is absent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace tessaryl::testing {

// __FILE__ may be relative to the build directory, so the search also starts
// from the working directory and from the test executable.
inline std::optional<std::filesystem::path> corpus_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::path p :
       {fs::absolute(__FILE__, ec), fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec)}) {
    for (; !p.empty(); p = p.parent_path()) {
      if (fs::is_directory(p / "shared" / "corpus", ec)) return p / "shared" / "corpus";
      if (p == p.parent_path()) break;
    }
  }
  return std::nullopt;
}

// Every table directory (one holding table.dat) of the corpus, subtables
// included, sorted; empty without a corpus.
inline std::vector<std::filesystem::path> corpus_tables() {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  const auto dir = corpus_dir();
  if (!dir) return out;
  for (const auto& e : fs::recursive_directory_iterator(*dir))
    if (e.is_regular_file() && e.path().filename() == "table.dat")
      out.push_back(e.path().parent_path());
  std::sort(out.begin(), out.end());
  return out;
}

// corpus_tables() and the table directories of shared/image-corpus beside
// the corpus; empty without a corpus.
inline std::vector<std::filesystem::path> corpus_and_image_tables() {
  namespace fs = std::filesystem;
  std::vector<fs::path> out = corpus_tables();
  if (const auto corpus = corpus_dir()) {
    const fs::path images = corpus->parent_path() / "image-corpus";
    std::error_code ec;
    if (fs::is_directory(images, ec))
      for (const auto& e : fs::recursive_directory_iterator(images))
        if (e.is_regular_file() && e.path().filename() == "table.dat")
          out.push_back(e.path().parent_path());
  }
  return out;
}

}  // namespace tessaryl::testing
