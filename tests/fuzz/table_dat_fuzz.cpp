// Fuzzes the table.dat reader: any bytes must give a TableDat or an error
// value, never a crash, a hang or an unbounded allocation. A file that reads
// must also write (unless its row count is beyond what the writer takes) and
// read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/table/table_dat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryl;
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto t = table::parse_table_dat(bytes);
  if (!t) return 0;
  const columnset::ColumnSet& cs = t->column_set;
  auto rebuilt = table::build_table_dat_with_seq_count(
      t->big_endian, t->nrow, t->desc, table::dm_blobs(cs), cs.column_seqs(), cs.seq_count);
  if (!rebuilt) return 0;
  if (!table::parse_table_dat(*rebuilt)) std::abort();
  return 0;
}
