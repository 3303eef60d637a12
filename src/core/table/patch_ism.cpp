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
#include "core/datafile/journal.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/grow/file_io.hpp"
#include "core/grow/ism_update.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/build_ism.hpp"
#include "core/table/build_ssm.hpp"
#include "core/table/build_tsm.hpp"
#include "core/table/table.hpp"
#include "core/table/writable_table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/table/patch.hpp"

namespace tessaryl::table::patch {
namespace {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// --- IncrementalStMan ---------------------------------------------------------

}  // namespace

// Encodes the changed cells of one manager's columns in the stored byte order and hands them to
// grow::ism_update in a single call. Columns are gathered in the order of m.columns, and nothing
// is passed on until all of them are encoded. The step ends as Done, as a failure, or as Rebuild
// when a cell cannot be encoded or the update returns false.
Step patch_ism(WritableTable& t, const TableDat& stored, const Manager& m) {
  std::vector<ColumnDesc> descs;
  // Indexed by position in m.columns, not by table column: with m.columns = {4, 7}, changed[1] and
  // descs[1] both belong to column 7.
  std::vector<std::vector<grow::IsmChangedCell>> changed(m.columns.size());
  bool rebuild = false;
  for (std::size_t k = 0; k < m.columns.size(); ++k) {
    const ColumnDesc& col = t.desc().columns[m.columns[k]];
    descs.push_back(col);
    t.cells(m.columns[k])
        .for_each(true, [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
          auto enc = ssm::encode_scalar_cell(stored.big_endian, col.maxlen, col.data_type, value);
          // The assignment yields true, so the callback returns false here; the flag carries the
          // reason out of the lambda.
          if (!enc) return !(rebuild = true);
          changed[k].push_back({row, std::move(enc).value()});
          return true;
        });
    if (rebuild) return Outcome::Rebuild;
  }
  auto updated = grow::ism_update(t.dir(), m.seq, stored.big_endian, descs, t.nrow(), t.nrow(),
                                  changed, false);
  if (!updated) return fail(updated.error());
  // Errors have returned above, so false here is a request to rebuild, not a failure.
  return *updated ? Outcome::Done : Outcome::Rebuild;
}

}  // namespace tessaryl::table::patch
