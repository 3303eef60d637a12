#include "core/table/dminfo.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/ism/ism_file.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::table {

namespace {

using record::DataType;

// Bytes of one element of a type that tiles hold; none for the others.
std::optional<std::uint64_t> tiled_element_size(DataType t) {
  switch (t) {
    case DataType::Bool:
    case DataType::Char:
    case DataType::UChar:
      return 1;
    case DataType::Short:
    case DataType::UShort:
      return 2;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float:
      return 4;
    case DataType::Double:
    case DataType::Complex:
    case DataType::Int64:
      return 8;
    case DataType::DComplex:
      return 16;
    default:
      return std::nullopt;
  }
}

template <class F>
Result<F, TableDatError> storage(auto&& opened) {
  if (!opened) return Err(TableDatError::storage(opened.error().message()));
  return std::move(opened).value();
}

Result<TiledShapeDmSpec, TableDatError> tiled_shape_spec(const tsm::TsmHeader& h) {
  std::uint64_t element = 0;
  if (!h.data_types.empty()) {
    const auto size = tiled_element_size(h.data_types.front());
    if (!size)
      return Err(
          TableDatError::storage(tsm::TsmError::unsupported_type(h.data_types.front()).message()));
    element = *size;
  }
  TiledShapeDmSpec spec;
  spec.default_tile_shape = h.default_tile_shape;
  spec.seq = h.seq;
  for (const tsm::TsmCube& c : h.cubes) {
    TsmHypercube hc;
    hc.cube_shape = c.cube_shape;
    hc.tile_shape = c.tile_shape;
    if (!c.cube_shape.empty()) hc.cell_shape.assign(c.cube_shape.begin(), c.cube_shape.end() - 1);
    // Wrapping arithmetic: the product is reported, never allocated.
    std::uint64_t size = element;
    for (std::int64_t e : c.tile_shape) size *= static_cast<std::uint64_t>(e);
    hc.bucket_size = size;
    spec.hypercubes.push_back(std::move(hc));
  }
  return spec;
}

}  // namespace

Result<std::map<std::string, DmInfo>, TableDatError> get_dminfo(const std::filesystem::path& dir,
                                                                const TableDat& dat) {
  std::map<std::string, DmInfo> out;
  const columnset::ColumnSet& cs = dat.column_set;
  const bool be = dat.big_endian;
  std::uint32_t counter = 0;
  for (const columnset::DataManager& dm : cs.data_managers) {
    DmInfo info;
    info.type = dm.type_name;
    info.seq = dm.seq;
    for (const columnset::ColumnInfo& c : cs.columns)
      if (c.seq == dm.seq) info.columns.push_back(c.name);
    std::optional<std::string> hypercolumn;

    if (dm.type_name == "StandardStMan") {
      TRY_ASSIGN(auto f,
                 storage<ssm::StandardStManFile>(ssm::StandardStManFile::open(dir, dm.seq, be)));
      const ssm::SsmHeader& h = f.header();
      info.spec = SsmDmSpec{static_cast<std::int32_t>(h.cache_size),
                            static_cast<std::int32_t>(h.bucket_size),
                            static_cast<std::int32_t>(h.index_length)};
    } else if (dm.type_name == "IncrementalStMan") {
      TRY_ASSIGN(auto f, storage<ism::IsmFile>(ism::IsmFile::open(dir, dm.seq, be)));
      info.spec = IsmDmSpec{f.header().bucket_size, f.header().cache_size};
    } else if (dm.type_name == "TiledColumnStMan") {
      TRY_ASSIGN(auto f, storage<tsm::TsmFile>(tsm::TsmFile::open(dir, dm.seq, be)));
      TiledColumnDmSpec spec;
      for (const tsm::TsmCube& c : f.header().cubes)
        spec.cubes.push_back({c.cube_shape, c.tile_shape});
      info.spec = std::move(spec);
      hypercolumn = f.header().hypercolumn;
    } else if (dm.type_name == "TiledShapeStMan") {
      TRY_ASSIGN(auto f, storage<tsm::TsmFile>(tsm::TsmFile::open(dir, dm.seq, be)));
      TRY_ASSIGN(info.spec, tiled_shape_spec(f.header()));
      hypercolumn = f.header().hypercolumn;
    } else {
      info.spec = dm.type_name;
    }

    if (const columnset::StandardStMan* blob = dm.standard_stman()) {
      info.name = blob->name;
    } else if (hypercolumn) {
      info.name = *hypercolumn;
    } else {
      info.name = dm.type_name;
    }
    out.emplace(fmt::format("*{}", ++counter), std::move(info));
  }
  return out;
}

}  // namespace tessaryl::table
