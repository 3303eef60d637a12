// Row compaction of an IncrementalStMan: the kept rows are encoded into new
// buckets a bucket at a time, straight from the stored cells (StoredIsmRows),
// and the manager's array file, which the carried values of its array columns
// refer into, is copied along as it is.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/ism/carried.hpp"
#include "core/ism/ism_file.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/ism/ism_rows.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

std::string path_error(const fs::path& path, std::string_view what) {
  return fmt::format("{}: {}", path.native(), what);
}

// Copies the file `from` whole into the new file dir/name.
Result<void, std::string> copy_whole(const fs::path& from, const fs::path& dir,
                                     const std::string& name, std::vector<std::string>& written) {
  const UniqueFd src = open_fd(from, O_RDONLY);
  struct stat st {};
  if (!src.valid() || ::fstat(src.get(), &st) != 0)
    return Err(path_error(from, SysError::from_errno(errno).message()));
  TRY_ASSIGN(const UniqueFd dst, create_compact_file(dir, name, written));
  datafile::StreamWriter out(dst.get());
  out.write_behind();
  auto copied = out.copy_from(src.get(), 0, static_cast<std::uint64_t>(st.st_size));
  if (copied) copied = out.finish();
  if (!copied) return Err(path_error(dir / name, copied.error().message()));
  return ok;
}

}  // namespace

Result<bool, std::string> compact_ism(const CompactJob& job, CompactOutcome& out) {
  const TableDat& stored = *job.stored;
  const columnset::DataManager& dm = *job.dm;
  if (dm.type_name != "IncrementalStMan") return false;
  // Stored cells are read in memory order and put into the stored byte
  // order, which the new image keeps, as carried values do.
  if (std::endian::native != std::endian::little) return false;

  // The manager's columns in its order, which its buckets keep.
  const columnset::ColumnSet& cs = stored.column_set;
  const std::size_t ncolumns = job.columns.size();
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> columns(ncolumns, kNone);
  for (const std::size_t c : job.columns) {
    const std::optional<std::size_t> at = cs.index_in_data_manager(c);
    if (c >= stored.desc.columns.size() || cs.columns[c].seq != dm.seq || !at || *at >= ncolumns ||
        columns[*at] != kNone)
      return false;
    columns[*at] = c;
  }
  const auto held = std::count_if(cs.columns.begin(), cs.columns.end(),
                                  [&](const columnset::ColumnInfo& c) { return c.seq == dm.seq; });
  if (static_cast<std::size_t>(held) != ncolumns ||
      ncolumns > std::numeric_limits<std::uint32_t>::max())
    return false;
  const auto n32 = static_cast<std::uint32_t>(ncolumns);

  const fs::path old_path = job.dir / fmt::format("table.f{}", dm.seq);
  auto opened = ism::IsmFile::open(job.dir, dm.seq, stored.big_endian);
  if (!opened) {
    // File errors name the file already.
    if (opened.error().kind() == ism::IsmError::Kind::File) return Err(opened.error().message());
    return Err(path_error(old_path, opened.error().message()));
  }
  const ism::IsmFile& file = *opened;

  StoredIsmRows rows(file, job.kept);
  std::vector<IsmColumnSource> sources;
  bool carries = false;
  for (std::uint32_t k = 0; k < n32; ++k) {
    const tabledesc::ColumnDesc& col = stored.desc.columns[columns[k]];
    auto source = rows.source(col, k, n32);
    if (!source) return Err(path_error(old_path, source.error()));
    // Errors of reading name the stored file.
    const auto named = [&old_path](Result<void, std::string> r) -> Result<void, std::string> {
      if (!r) return Err(path_error(old_path, r.error()));
      return ok;
    };
    if (source->carried) {
      carries = true;
      source->carried = [named, read = std::move(source->carried)](
                            std::uint64_t first, std::uint64_t end,
                            std::vector<std::span<const std::byte>>& values) {
        return named(read(first, end, values));
      };
      if (rows.nrow() == 0) {
        // Without rows the image keeps the value rows to come repeat, as
        // the one that kept none does: that of the last stored row.
        auto last = ism::CarriedReader::make(file, n32, k).last_value(stored.nrow);
        if (!last) return Err(path_error(old_path, last.error().message()));
        source->kept = *last;
      }
    } else {
      source->cells = [named, read = std::move(source->cells)](
                          std::uint64_t first, std::uint64_t end, std::span<std::byte> cells) {
        return named(read(first, end, cells));
      };
    }
    sources.push_back(std::move(source).value());
  }

  const std::string name = fmt::format("table.f{}", job.new_seq);
  const fs::path path = job.dir / name;
  {
    TRY_ASSIGN(const UniqueFd fd, create_compact_file(job.dir, name, out.written));
    datafile::StreamWriter writer(fd.get());
    writer.write_behind();
    auto written =
        stream_ism_data(writer, rows.nrow(), stored.desc.name, sources, &path, stored.big_endian);
    if (!written) return Err(written.error().message());
    if (auto r = writer.finish(); !r) return Err(path_error(path, r.error().message()));
  }

  // Carried array values refer into the array file by offset: it goes along
  // whole, its values of removed rows with it.
  const fs::path array_file = job.dir / fmt::format("table.f{}i", dm.seq);
  std::error_code ec;
  if (carries && fs::is_regular_file(array_file, ec))
    TRY(copy_whole(array_file, job.dir, fmt::format("table.f{}i", job.new_seq), out.written));
  return true;
}

}  // namespace tessaryl::table
