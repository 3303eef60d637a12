/*
 * Reports the data managers of an open table as nested Python dicts. The work has two stages:
 * getdminfo first collects everything into a C++ map while the interpreter lock is released, then
 * dminfo_dict and spec_dict turn that map into Python objects with the lock held. Failures in the
 * first stage travel as text and become a RuntimeError only in the second. A writable handle is
 * flushed before it is read; a read-only one is read directly.
 */
#include "python/tables/dminfo.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/table/dminfo.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

using DmInfoMap = std::map<std::string, table::DmInfo>;

py::list int_list(const std::vector<std::int64_t>& values) {
  py::list out;
  for (std::int64_t v : values) out.append(py::int_(v));
  return out;
}

// Each alternative of the variant has its own set of keys. The static_assert in the last branch
// makes a newly added alternative fail to compile until it is handled here.
py::dict spec_dict(const table::DmSpec& spec) {
  py::dict d;
  std::visit(
      [&d](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, table::SsmDmSpec>) {
          // Header words, shown as the unsigned values they are in the file.
          d["MaxCacheSize"] = py::int_(static_cast<std::uint32_t>(s.cache_size));
          // The cast turns a stored -1 into 4294967295 instead of showing a negative number.
          d["BUCKETSIZE"] = py::int_(static_cast<std::uint32_t>(s.bucket_size));
          d["PERSCACHESIZE"] = py::int_(static_cast<std::uint32_t>(s.cache_size));
          d["IndexLength"] = py::int_(static_cast<std::uint32_t>(s.index_length));
        } else if constexpr (std::is_same_v<S, table::IsmDmSpec>) {
          d["MaxCacheSize"] = py::int_(s.cache_size);
          d["BUCKETSIZE"] = py::int_(s.bucket_size);
          d["PERSCACHESIZE"] = py::int_(s.cache_size);
        } else if constexpr (std::is_same_v<S, table::TiledColumnDmSpec>) {
          // Only the first cube is described, and front() on an empty vector is undefined, so a
          // manager without cubes gives an empty dict.
          if (!s.cubes.empty()) {
            d["DEFAULTTILESHAPE"] = int_list(s.cubes.front().tile_shape);
            d["DEFAULTCUBESHAPE"] = int_list(s.cubes.front().cube_shape);
          }
        } else if constexpr (std::is_same_v<S, table::TiledShapeDmSpec>) {
          // This and MAXIMUMCACHESIZE are constant zeros, not values taken from the spec.
          d["MaxCacheSize"] = py::int_(0);
          d["DEFAULTTILESHAPE"] = int_list(s.default_tile_shape);
          d["MAXIMUMCACHESIZE"] = py::int_(0);
          py::dict cubes;
          std::size_t n = 0;
          for (const auto& cube : s.hypercubes) {
            py::dict c;
            c["CubeShape"] = int_list(cube.cube_shape);
            c["TileShape"] = int_list(cube.tile_shape);
            c["CellShape"] = int_list(cube.cell_shape);
            c["BucketSize"] = py::int_(cube.bucket_size);
            c["ID"] = py::dict();
            // The counter is raised before use, so the first hypercube is "*1". These numbers
            // follow the vector's order.
            cubes[py::str("*" + std::to_string(++n))] = c;
          }
          d["HYPERCUBES"] = cubes;
          d["SEQNR"] = py::int_(s.seq);
          d["IndexSize"] = py::int_(s.hypercubes.size());
        } else {
          static_assert(std::is_same_v<S, std::string>);
          d["SPEC"] = py::str(s);
        }
      },
      spec);
  return d;
}

// The map is walked in text order and the dict keeps it: with ten managers "*10" comes right after
// "*1" and before "*2".
py::dict dminfo_dict(const DmInfoMap& managers) {
  py::dict out;
  for (const auto& [key, info] : managers) {
    py::dict rec;
    rec["TYPE"] = py::str(info.type);
    rec["NAME"] = py::str(info.name);
    rec["SEQNR"] = py::int_(info.seq);
    rec["SPEC"] = spec_dict(info.spec);
    py::list columns;
    for (const auto& c : info.columns) columns.append(py::str(c));
    rec["COLUMNS"] = columns;
    out[py::str(key)] = rec;
  }
  return out;
}

// get_dminfo of an open table. The directory goes in as its text, which is
// empty when the path is not valid UTF-8.
Result<DmInfoMap, std::string> read_dminfo(const table::Table& t) {
  auto r = table::get_dminfo(t);
  // Only the message is kept, because a Python exception cannot be raised while the interpreter
  // lock is released.
  if (!r) return Err(r.error().message());
  return std::move(r).value();
}

}  // namespace

void add_dminfo_methods(TableClass& cls) {
  cls.def(
      "getdminfo",
      [](TableHandle& self) -> py::dict {
        // Write mode is taken before the kind of handle is known, since a writable one may flush
        // below.
        const GateHold call = self.hold(GateHold::Mode::Write);
        // The flush and the file reads run with the interpreter lock released
        // and the handle's lock held throughout.
        Result<DmInfoMap, std::string> managers =
            self.with_inner([](TableHandle::Inner& inner) -> Result<DmInfoMap, std::string> {
              if (auto* r = std::get_if<TableHandle::Read>(&inner)) return read_dminfo(**r);
              // A writable handle shows what is on disk after writing out
              // every buffered change of the shared backing.
              const std::shared_ptr<WriteData>& w = std::get<TableHandle::Write>(inner);
              // A failed flush ends the call, so a state that lacks the buffered changes is not
              // reported. The flush is finished before w->mu is taken; the mutex then covers both
              // getting the snapshot and reading it.
              if (auto flushed = flush_if_dirty(*w); !flushed) return Err(flushed.error());
              std::lock_guard<std::mutex> hold(w->mu);
              return read_dminfo(*w->snapshot());
            });
        // The interpreter lock is held again here, as raising and building the dicts require.
        if (!managers) raise(PyErrorKind::Runtime, managers.error());
        return dminfo_dict(*managers);
      },
      "getdminfo(self)\n--\n\n"
      "Return the data managers of the table as a dict keyed \"*1\", \"*2\", ...:\n"
      "per manager its \"TYPE\", \"NAME\", \"SEQNR\", \"SPEC\" and \"COLUMNS\".\n"
      "A writable table's buffered changes are flushed first.");
}

}  // namespace tessaryl::python
