// Data-manager information: for every data manager of a table directory its
// type, name, sequence number, columns and a specification read from its
// data file. Stateless; opens each data file for the duration of the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/table_dat_error.hpp"
#include "core/table/table_dat.hpp"

namespace tessaryl::table {

class Table;

struct SsmDmSpec {
  std::int32_t cache_size = 0;    // "MaxCacheSize" and "PERSCACHESIZE"
  std::int32_t bucket_size = 0;   // "BUCKETSIZE"
  std::int32_t index_length = 0;  // "IndexLength"
  bool operator==(const SsmDmSpec&) const = default;
};

struct IsmDmSpec {
  std::uint32_t bucket_size = 0;  // "BUCKETSIZE"
  std::uint32_t cache_size = 0;   // "MaxCacheSize" and "PERSCACHESIZE"
  bool operator==(const IsmDmSpec&) const = default;
};

// Shapes in file order (first axis fastest, row axis last).
struct TiledColumnDmSpec {
  struct Cube {
    std::vector<std::int64_t> cube_shape;
    std::vector<std::int64_t> tile_shape;
    bool operator==(const Cube&) const = default;
  };
  std::vector<Cube> cubes;  // header order; the first gives the DEFAULT* shapes
  bool operator==(const TiledColumnDmSpec&) const = default;
};

struct TsmHypercube {
  std::vector<std::int64_t> cube_shape;  // "CubeShape"
  std::vector<std::int64_t> tile_shape;  // "TileShape"
  std::vector<std::int64_t> cell_shape;  // "CellShape": the cube shape without its last axis
  // "BucketSize": element size x product of the tile shape (the element size
  // for an empty tile shape).
  std::uint64_t bucket_size = 0;
  bool operator==(const TsmHypercube&) const = default;
};

struct TiledShapeDmSpec {
  std::vector<std::int64_t> default_tile_shape;  // "DEFAULTTILESHAPE"
  std::uint32_t seq = 0;                         // "SEQNR", as the header file records it
  std::vector<TsmHypercube> hypercubes;          // "HYPERCUBES", header order
  bool operator==(const TiledShapeDmSpec&) const = default;
};

// Any other type: the type name itself.
using DmSpec = std::variant<SsmDmSpec, IsmDmSpec, TiledColumnDmSpec, TiledShapeDmSpec, std::string>;

struct DmInfo {
  std::string type;                  // "TYPE"
  std::string name;                  // "NAME"
  std::uint32_t seq = 0;             // "SEQNR"
  std::vector<std::string> columns;  // "COLUMNS", column-set order
  DmSpec spec;                       // "SPEC"
  bool operator==(const DmInfo&) const = default;
};

// Keys "*1", "*2", ... in data-manager order, the map ordered by key text.
// A TiledShapeStMan header that lists no data type gives bucket sizes of 0.
// Any failure (a missing or damaged data file, a tiled element type that
// tiles cannot hold) is the "storage error: {}" TableDatError and no map.
Result<std::map<std::string, DmInfo>, TableDatError> get_dminfo(const std::filesystem::path& dir,
                                                                const TableDat& dat);
// The same from the files an open Table holds, so that a handle shows the
// table as it opened it even after a rewrite replaced the files.
Result<std::map<std::string, DmInfo>, TableDatError> get_dminfo(const Table& table);

}  // namespace tessaryl::table
