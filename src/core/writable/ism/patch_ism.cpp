// The in-place patch of an IncrementalStMan.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/replace_batch.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/ism/carried.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/ism_file.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/ism_rows.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/patch.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table::patch {
namespace {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// --- IncrementalStMan ---------------------------------------------------------

// The dirty cells of one column of an IncrementalStMan as stretches of rows,
// each written from the elements of a run of the column's element kind (on
// the heap or spilled, read where they are) or from cells encoded one by one.
// Borrows the column's pending cells, which must not change while it lives.
class IsmEdits {
 public:
  // None when a cell does not encode for the column (the manager is then
  // rebuilt, and the rebuild reports it).
  static std::optional<IsmEdits> make(const CellStore& cells, const ColumnDesc& col,
                                      bool big_endian) {
    IsmEdits e;
    e.width_ = ism::cell_width(col.data_type);
    e.swap_ = big_endian != (std::endian::native == std::endian::big);
    bool encodes = true;
    const auto encode = [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
      auto cell = ssm::encode_scalar_cell(big_endian, col.maxlen, col.data_type, v);
      if (!cell || cell->size() != e.width_) return encodes = false;
      const std::uint64_t at = e.encoded_.size() / std::max<std::uint32_t>(1, e.width_);
      e.encoded_.insert(e.encoded_.end(), cell->begin(), cell->end());
      e.add({row, 1, nullptr, nullptr, at, 0});
      return true;
    };
    const auto slice = [&](const CellStore::RunSlice& s) {
      const record::ArrayKind kind = s.data.kind();
      if (s.shape || !kind_fits(col.data_type, kind) || kind == record::ArrayKind::String)
        return CellStore::for_each_cell(s, encode);
      if (kind == record::ArrayKind::Bool) {
        if (s.spill) return CellStore::for_each_cell(s, encode);
        e.add({s.row, s.count, nullptr, &s.data.as<bool>(), s.first, 0});
        return true;
      }
      const std::uint64_t elem = s.spill ? s.spill->elem_size() : 0;
      const std::byte* src =
          s.spill ? s.spill->data() + s.first * elem : element_bytes(s.data, s.first);
      if (!src) return CellStore::for_each_cell(s, encode);
      const bool complex =
          kind == record::ArrayKind::Complex || kind == record::ArrayKind::DComplex;
      e.add({s.row, s.count, src, nullptr, 0, complex ? e.width_ / 2 : e.width_});
      return true;
    };
    cells.for_each_run(0, UINT64_MAX, true, slice, encode, true);
    if (!encodes) return std::nullopt;
    return e;
  }

  // The edits for grow::ism_update_edits; they refer to this object.
  grow::IsmColumnEdits edits() const {
    grow::IsmColumnEdits out;
    for (const Piece& p : pieces_) {
      if (!out.rows.empty() && out.rows.back().second == p.row)
        out.rows.back().second = p.row + p.count;
      else
        out.rows.emplace_back(p.row, p.row + p.count);
    }
    out.write = [this](std::uint64_t first, std::uint64_t end, std::span<std::byte> cells) {
      return write(first, end, cells);
    };
    out.direct = [this](std::uint64_t first, std::uint64_t end) { return direct(first, end); };
    return out;
  }

 private:
  // Rows row .. row + count - 1: from `elements` (parts of `part` bytes),
  // from bits first .. of `bits`, or else encoded cells first ...
  struct Piece {
    std::uint64_t row = 0;
    std::uint64_t count = 0;
    const std::byte* elements = nullptr;
    const std::vector<bool>* bits = nullptr;
    std::uint64_t first = 0;
    std::uint32_t part = 0;
  };

  void add(const Piece& p) {
    if (!pieces_.empty()) {
      Piece& last = pieces_.back();
      if (!last.elements && !last.bits && !p.elements && !p.bits &&
          last.row + last.count == p.row && last.first + last.count == p.first) {
        last.count += p.count;
        return;
      }
    }
    pieces_.push_back(p);
  }

  // The cells of rows [first, end) where one piece of elements in the
  // file's byte order holds them all; nullptr otherwise.
  const std::byte* direct(std::uint64_t first, std::uint64_t end) const {
    if (swap_ || first >= end) return nullptr;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), first,
                               [](std::uint64_t r, const Piece& p) { return r < p.row + p.count; });
    if (it == pieces_.end() || !it->elements || it->row > first || it->row + it->count < end)
      return nullptr;
    return it->elements + (first - it->row) * width_;
  }

  Result<void, std::string> write(std::uint64_t first, std::uint64_t end,
                                  std::span<std::byte> out) const {
    const std::uint32_t w = width_;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), first,
                               [](std::uint64_t r, const Piece& p) { return r < p.row + p.count; });
    for (; it != pieces_.end() && it->row < end; ++it) {
      const std::uint64_t a = std::max(first, it->row);
      const std::uint64_t n = std::min(end, it->row + it->count) - a;
      const std::uint64_t k = a - it->row;
      std::byte* dst = out.data() + (a - first) * w;
      if (it->elements) {
        if (swap_)
          objstream::copy_swapped(it->elements + k * w, dst, n * w, it->part);
        else
          std::memcpy(dst, it->elements + k * w, n * w);
      } else if (it->bits) {
        for (std::uint64_t i = 0; i < n; ++i)
          dst[i] = std::byte{(*it->bits)[it->first + k + i] ? std::uint8_t{1} : std::uint8_t{0}};
      } else {
        std::memcpy(dst, encoded_.data() + (it->first + k) * w, n * w);
      }
    }
    return ok;
  }

  std::uint32_t width_ = 0;
  bool swap_ = false;
  std::vector<Piece> pieces_;       // ascending rows, disjoint
  std::vector<std::byte> encoded_;  // cells encoded one by one, `width_` bytes each
};

}  // namespace

Step patch_ism(WritableTable& t, const TableDat& stored, const Manager& m) {
  std::vector<ColumnDesc> descs;
  std::vector<std::unique_ptr<IsmEdits>> held;
  std::vector<grow::IsmColumnEdits> edits;
  for (std::size_t k = 0; k < m.columns.size(); ++k) {
    const ColumnDesc& col = t.desc().columns[m.columns[k]];
    descs.push_back(col);
    auto e = IsmEdits::make(t.cells(m.columns[k]), col, stored.big_endian);
    if (!e) return Outcome::Rebuild;
    held.push_back(std::make_unique<IsmEdits>(std::move(*e)));
    edits.push_back(held.back()->edits());
  }
  // The journal keeps the old file until the flush commits.
  auto updated = grow::ism_update_edits(t.dir(), m.seq, stored.big_endian, descs, t.nrow(),
                                        t.nrow(), edits, false, datafile::Durability::None);
  if (!updated) return fail(updated.error());
  return *updated ? Outcome::Done : Outcome::Rebuild;
}

Result<bool, WriteTableError> rebuild_ism(const WritableTable& t, const TableDat& stored,
                                          const Manager& m) {
  // Stored cells are read in memory order (and edits encoded in it), put
  // into the stored byte order, which the new image keeps.
  if (std::endian::native != std::endian::little) return false;
  const std::uint64_t nrow = t.nrow();
  for (const std::size_t c : m.columns) {
    const ColumnDesc& col = t.desc().columns[c];
    // Columns not decoded here are carried as stored, and have no edits.
    if ((ism::carried_column(col) && t.cells(c).has_dirty()) || layout_differs(stored, col, c) ||
        stored.desc.columns[c].data_type != col.data_type)
      return false;
  }
  auto opened = ism::IsmFile::open(t.dir(), m.seq, stored.big_endian);
  if (!opened) return false;
  const ism::IsmFile& file = *opened;
  if (file.index().row_starts.empty() || file.index().row_starts.back() != nrow) return false;

  std::vector<std::unique_ptr<IsmEdits>> held(m.columns.size());
  for (std::size_t k = 0; k < m.columns.size(); ++k) {
    const ColumnDesc& col = t.desc().columns[m.columns[k]];
    if (ism::carried_column(col)) continue;
    auto e = IsmEdits::make(t.cells(m.columns[k]), col, false);
    if (!e) return false;
    held[k] = std::make_unique<IsmEdits>(std::move(*e));
  }

  // Each column's cells: the stored ones, then the edits.
  const RowRange all{0, nrow};
  StoredIsmRows stored_rows(file, std::span(&all, nrow > 0 ? 1 : 0));
  std::vector<grow::IsmColumnEdits> edits(m.columns.size());
  std::vector<IsmColumnSource> sources;
  for (std::size_t k = 0; k < m.columns.size(); ++k) {
    if (held[k]) edits[k] = held[k]->edits();
    auto source = stored_rows.source(t.desc().columns[m.columns[k]], static_cast<std::uint32_t>(k),
                                     static_cast<std::uint32_t>(m.columns.size()),
                                     edits[k].rows.empty() ? nullptr : &edits[k]);
    if (!source) return fail(source.error());
    sources.push_back(std::move(source).value());
  }

  const fs::path path = t.dir() / fmt::format("table.f{}", m.seq);
  std::optional<std::string> failure;
  const auto fill = [&](int fd) -> Result<void, SysError> {
    datafile::StreamWriter out(fd);
    auto written = stream_ism_data(out, nrow, t.desc().name, sources, nullptr, stored.big_endian);
    if (!written) {
      failure = written.error().message();
      return Err(SysError::from_errno(ECANCELED));
    }
    return out.finish();
  };
  // The journal keeps the old file until the flush commits.
  auto replaced = datafile::replace_file(path, fill, datafile::Durability::None, true);
  if (failure) return fail(*failure);
  if (!replaced) return fail(storage_error(path, replaced.error().message()));
  return true;
}

}  // namespace tessaryl::table::patch
