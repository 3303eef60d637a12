/*
 * Describes each data manager of a table by combining what table.dat says with the header of the
 * manager's own data file. Both public entry points fill a DmHeaders with three header sources,
 * one opening files in the directory and the other looking them up in an open Table, and hand it
 * to dminfo_from. That function walks the managers in stored order, asks for a header only where
 * the type needs one, and stops at the first failure.
 */
#include "core/table/dminfo.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "core/ism/ism_file.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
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

// Unwraps the result of opening a file, or turns its error into a storage error with the same
// message. F appears only in the return type, so callers have to name it.
template <class F>
Result<F, TableDatError> storage(auto&& opened) {
  if (!opened) return Err(TableDatError::storage(opened.error().message()));
  return std::move(opened).value();
}

// Builds the specification of a TiledShapeStMan from its header. The element size comes from the
// first data type alone. For example, Float elements (4 bytes) with a tile shape of [4, 8, 16]
// give a bucket size of 4 * 512 = 2048.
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
    // The last axis counts rows and is not part of a cell. The test is needed because end() - 1 is
    // not valid on an empty shape.
    if (!c.cube_shape.empty()) hc.cell_shape.assign(c.cube_shape.begin(), c.cube_shape.end() - 1);
    // Wrapping arithmetic: the product is reported, never allocated.
    std::uint64_t size = element;
    for (std::int64_t e : c.tile_shape) size *= static_cast<std::uint64_t>(e);
    hc.bucket_size = size;
    spec.hypercubes.push_back(std::move(hc));
  }
  return spec;
}

// Where the headers of a table's data-manager files come from: the files in
// the directory, or those an open Table holds.
struct DmHeaders {
  // Each source takes a manager's sequence number and returns the header by value, so the result
  // does not depend on the file object staying open.
  std::function<Result<ssm::SsmHeader, TableDatError>(std::uint32_t seq)> ssm;
  std::function<Result<ism::IsmHeader, TableDatError>(std::uint32_t seq)> ism;
  std::function<Result<tsm::TsmHeader, TableDatError>(std::uint32_t seq)> tsm;
};

// The file object of manager `seq` among those an open Table holds.
template <class F>
Result<const F*, TableDatError> held(const std::vector<std::pair<std::uint32_t, F>>& files,
                                     std::uint32_t seq) {
  // The result points into `files`, so it is usable only while that vector stays alive and
  // unchanged.
  for (const auto& [s, f] : files) {
    if (s == seq) return &f;
  }
  return Err(TableDatError::storage(fmt::format("data manager {} is not open", seq)));
}

// Declared ahead because both get_dminfo overloads call it before its definition.
Result<std::map<std::string, DmInfo>, TableDatError> dminfo_from(const TableDat& dat,
                                                                 const DmHeaders& files);

}  // namespace

Result<std::map<std::string, DmInfo>, TableDatError> get_dminfo(const std::filesystem::path& dir,
                                                                const TableDat& dat) {
  const bool be = dat.big_endian;
  DmHeaders files;
  // The lambdas capture `dir` and `be` by reference, which holds because they are used only until
  // dminfo_from returns.
  files.ssm = [&](std::uint32_t seq) -> Result<ssm::SsmHeader, TableDatError> {
    TRY_ASSIGN(auto f, storage<ssm::StandardStManFile>(ssm::StandardStManFile::open(dir, seq, be)));
    return f.header();
  };
  files.ism = [&](std::uint32_t seq) -> Result<ism::IsmHeader, TableDatError> {
    TRY_ASSIGN(auto f, storage<ism::IsmFile>(ism::IsmFile::open(dir, seq, be)));
    return f.header();
  };
  files.tsm = [&](std::uint32_t seq) -> Result<tsm::TsmHeader, TableDatError> {
    TRY_ASSIGN(auto f, storage<tsm::TsmFile>(tsm::TsmFile::open(dir, seq, be)));
    return f.header();
  };
  return dminfo_from(dat, files);
}

Result<std::map<std::string, DmInfo>, TableDatError> get_dminfo(const Table& table) {
  const TableFiles& tf = table.files();
  DmHeaders files;
  files.ssm = [&](std::uint32_t seq) -> Result<ssm::SsmHeader, TableDatError> {
    TRY_ASSIGN(const ssm::StandardStManFile* f, held(tf.ssm, seq));
    return f->header();
  };
  files.ism = [&](std::uint32_t seq) -> Result<ism::IsmHeader, TableDatError> {
    TRY_ASSIGN(const ism::IsmFile* f, held(tf.ism, seq));
    return f->header();
  };
  files.tsm = [&](std::uint32_t seq) -> Result<tsm::TsmHeader, TableDatError> {
    TRY_ASSIGN(const tsm::TsmFile* f, held(tf.tsm, seq));
    return f->header();
  };
  return dminfo_from(tf.dat, files);
}

namespace {

Result<std::map<std::string, DmInfo>, TableDatError> dminfo_from(const TableDat& dat,
                                                                 const DmHeaders& files) {
  std::map<std::string, DmInfo> out;
  const columnset::ColumnSet& cs = dat.column_set;
  std::uint32_t counter = 0;
  for (const columnset::DataManager& dm : cs.data_managers) {
    DmInfo info;
    info.type = dm.type_name;
    info.seq = dm.seq;
    // Columns belong to the manager whose sequence number they carry; a manager without columns
    // still gets an entry, with an empty list.
    for (const columnset::ColumnInfo& c : cs.columns)
      if (c.seq == dm.seq) info.columns.push_back(c.name);
    // Set only by the tiled types, and used below as a fallback for the name.
    std::optional<std::string> hypercolumn;

    if (dm.type_name == "StandardStMan") {
      TRY_ASSIGN(const ssm::SsmHeader h, files.ssm(dm.seq));
      info.spec = SsmDmSpec{static_cast<std::int32_t>(h.cache_size),
                            static_cast<std::int32_t>(h.bucket_size),
                            static_cast<std::int32_t>(h.index_length)};
    } else if (dm.type_name == "IncrementalStMan") {
      TRY_ASSIGN(const ism::IsmHeader h, files.ism(dm.seq));
      // The fields are filled by position, and the bucket size comes first here, whereas SsmDmSpec
      // starts with the cache size.
      info.spec = IsmDmSpec{h.bucket_size, h.cache_size};
    } else if (dm.type_name == "TiledColumnStMan") {
      TRY_ASSIGN(const tsm::TsmHeader h, files.tsm(dm.seq));
      TiledColumnDmSpec spec;
      for (const tsm::TsmCube& c : h.cubes) spec.cubes.push_back({c.cube_shape, c.tile_shape});
      info.spec = std::move(spec);
      hypercolumn = h.hypercolumn;
    } else if (dm.type_name == "TiledShapeStMan") {
      TRY_ASSIGN(const tsm::TsmHeader h, files.tsm(dm.seq));
      TRY_ASSIGN(info.spec, tiled_shape_spec(h));
      hypercolumn = h.hypercolumn;
    } else if (dm.type_name == "TiledCellStMan") {
      // The header is read only for its hypercolumn name, since the specification is just the type
      // name. A header that cannot be read still fails the whole call.
      TRY_ASSIGN(const tsm::TsmHeader h, files.tsm(dm.seq));
      info.spec = dm.type_name;
      hypercolumn = h.hypercolumn;
    } else {
      // Other types need no data file, so they are listed even when nothing could be opened for
      // them.
      info.spec = dm.type_name;
    }

    // The name comes from the StandardStMan blob, then from the IncrementalStMan blob if one can
    // be read from it, then from the hypercolumn, and last from the type name. The assignment
    // inside the condition runs only for an IncrementalStMan with a raw blob, so `ism_name` holds
    // a value whenever that branch is taken.
    if (const columnset::StandardStMan* blob = dm.standard_stman()) {
      info.name = blob->name;
    } else if (std::optional<std::string> ism_name;
               dm.type_name == "IncrementalStMan" && dm.raw_blob() &&
               (ism_name = ism_blob_name(*dm.raw_blob()))) {
      info.name = std::move(*ism_name);
    } else if (hypercolumn) {
      info.name = *hypercolumn;
    } else {
      info.name = dm.type_name;
    }
    // The counter is raised before it is formatted, so the first key is "*1". With ten or more
    // managers "*10" sorts before "*2", so iterating the map no longer follows manager order.
    out.emplace(fmt::format("*{}", ++counter), std::move(info));
  }
  return out;
}

}  // namespace

}  // namespace tessaryl::table
