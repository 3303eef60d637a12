// Writes one table for the read benchmark (bench/getcol_bench.py) through
// the core's writable table, since the Python layer has no column writes:
//   make_read_table DIR ssm|tiled NROW ELEMENTS   one Complex column "C" of
//                                                 fixed shape [ELEMENTS],
//                                                 StandardStMan Direct or
//                                                 TiledColumnStMan
//   make_read_table DIR scalar NROW               one Double column "D"
// Cell values are the running element number, so readers can check them.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/writable/writable_table.hpp"

using namespace tessaryl;

namespace {

constexpr std::int32_t kOptionDirect = 1;
constexpr std::int32_t kOptionFixedShape = 4;

int usage() {
  fmt::print(stderr, "usage: make_read_table DIR ssm|tiled NROW ELEMENTS | DIR scalar NROW\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::filesystem::path dir = argv[1];
  const std::string kind = argv[2];
  const std::uint64_t nrow = std::strtoull(argv[3], nullptr, 10);
  const bool scalar = kind == "scalar";
  if (!scalar && (argc < 5 || (kind != "ssm" && kind != "tiled"))) return usage();
  const std::uint64_t elements = scalar ? 1 : std::strtoull(argv[4], nullptr, 10);

  tabledesc::ColumnDesc c;
  if (scalar) {
    c.name = "D";
    c.data_type = record::DataType::Double;
    c.dm_type = "StandardStMan";
    c.kind = tabledesc::ColumnKind::scalar(0.0);
  } else {
    c.name = "C";
    c.data_type = record::DataType::Complex;
    c.kind = tabledesc::ColumnKind::array();
    c.shape = std::vector<std::int64_t>{static_cast<std::int64_t>(elements)};
    c.ndim = 1;
    if (kind == "ssm") {
      c.dm_type = "StandardStMan";
      c.option = kOptionDirect | kOptionFixedShape;
    } else {
      c.dm_type = "TiledColumnStMan";
      c.dm_group = "TiledC";
      c.option = kOptionFixedShape;
    }
  }
  tabledesc::TableDesc desc;
  desc.columns.push_back(c);

  table::WritableTable t = table::WritableTable::create(dir, desc);
  t.set_nrow(nrow);
  record::ArrayData data;
  if (scalar) {
    std::vector<double> v(nrow);
    for (std::uint64_t i = 0; i < nrow; ++i) v[i] = static_cast<double>(i);
    data = std::move(v);
  } else {
    std::vector<record::Complex> v(nrow * elements);
    for (std::uint64_t i = 0; i < v.size(); ++i)
      v[i] = record::Complex(static_cast<float>(i % 1000003), -static_cast<float>(i % 7));
    data = std::move(v);
  }
  std::optional<std::vector<std::uint32_t>> shape;
  if (!scalar) shape = std::vector<std::uint32_t>{static_cast<std::uint32_t>(elements)};
  if (auto r = t.putcol_run(0, 0, nrow, shape, std::move(data)); !r) {
    fmt::print(stderr, "putcol_run: {}\n", r.error().message());
    return 1;
  }
  if (auto r = t.flush(); !r) {
    fmt::print(stderr, "flush: {}\n", r.error().message());
    return 1;
  }
  return 0;
}
