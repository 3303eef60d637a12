// Descriptions, values and directory helpers shared by the writable-table
// and flush tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/writable/create_table.hpp"

namespace tessaryl::table::fixture {

namespace fs = std::filesystem;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;
using Values = std::vector<std::vector<RecordValue>>;

inline constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};
inline constexpr lockfile::LockOptions kAuto{5, 0, lockfile::LockMode::Auto};

// The default a scalar column of type `t` starts with: zero of its kind.
inline RecordValue zero_of(DataType t) {
  switch (t) {
    case DataType::Bool: return false;
    case DataType::UChar: case DataType::Char: return std::uint8_t{0};
    case DataType::Short: return std::int16_t{0};
    case DataType::UShort: return std::uint16_t{0};
    case DataType::Int: return std::int32_t{0};
    case DataType::UInt: return std::uint32_t{0};
    case DataType::Int64: return std::int64_t{0};
    case DataType::Float: return 0.0f;
    case DataType::Double: return 0.0;
    case DataType::Complex: return record::Complex{};
    case DataType::DComplex: return record::DComplex{};
    case DataType::String: return std::string();
    default: return RecordValue();
  }
}

inline ColumnDesc scalar(std::string name, DataType t, std::string dm_type = "StandardStMan",
                         std::string group = {}) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  c.dm_group = std::move(group);
  c.kind = ColumnKind::scalar(zero_of(t));
  return c;
}

// An array column; with a shape (file order) it is fixed-shape, Direct for
// StandardStMan when `direct`.
inline ColumnDesc array(std::string name, DataType t, std::string dm_type,
                        std::optional<std::vector<std::int64_t>> shape, bool direct = true) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  c.kind = ColumnKind::array();
  if (shape) {
    c.ndim = static_cast<std::int32_t>(shape->size());
    c.option = direct ? 5 : 4;  // Direct | FixedShape, or FixedShape
  }
  c.shape = std::move(shape);
  return c;
}

inline ColumnDesc with_maxlen(ColumnDesc c, std::int32_t maxlen) {
  c.maxlen = maxlen;
  return c;
}

// A record column of StandardStMan.
inline ColumnDesc record_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = DataType::Record;
  c.dm_type = "StandardStMan";
  c.kind = ColumnKind::record();
  return c;
}

inline TableDesc table(std::vector<ColumnDesc> cols) {
  TableDesc d;
  d.name = std::string(1, 'T');  // assigning a literal trips a false -Wrestrict in g++ 12
  d.columns = std::move(cols);
  return d;
}

inline std::vector<RecordValue> ints(std::uint64_t n, std::int32_t step) {
  std::vector<RecordValue> v;
  for (std::uint64_t k = 0; k < n; ++k) v.emplace_back(static_cast<std::int32_t>(k) * step);
  return v;
}

inline std::vector<RecordValue> doubles(std::uint64_t n, double scale) {
  std::vector<RecordValue> v;
  for (std::uint64_t k = 0; k < n; ++k) v.emplace_back(static_cast<double>(k) * scale);
  return v;
}

// Every column of the table in `dir`, read through a fresh handle.
inline Values read_all(const fs::path& dir) {
  auto t = Table::open(dir, true);
  if (!t) throw std::runtime_error(t.error().message());
  Values out;
  for (std::size_t c = 0; c < t->desc().columns.size(); ++c) {
    auto col = t->getcol(c, 0, t->nrow());
    if (!col) throw std::runtime_error(col.error().message());
    out.push_back(std::move(col).value());
  }
  return out;
}

// Writes the table `desc` of `nrow` rows into `dir`, the cells of column c
// given by supply(c, ...), every manager's files in the byte order
// `big_endian` names and table.dat saying so. The message of what a writer
// refuses, none when written.
inline std::optional<std::string> write_table_files(const fs::path& dir, const TableDesc& desc,
                                                    std::uint64_t nrow, bool big_endian,
                                                    const ColumnValues& supply) {
  fs::create_directories(dir);
  NewFiles files{dir, {}, false, {}};
  std::vector<std::uint32_t> seqs(desc.columns.size());
  std::vector<DmBlob> blobs;
  std::uint32_t seq_count = 0;
  for (DmAssignment dm : assign_data_managers(desc)) {
    dm.big_endian = big_endian;
    auto blob = write_manager_files(desc, nrow, dm, supply, seqs, files);
    if (!blob) return blob.error().message();
    blobs.push_back(std::move(blob).value());
    seq_count = std::max(seq_count, dm.seq + 1);
  }
  auto dat = build_table_dat_with_seq_count(big_endian, nrow, desc, blobs, seqs, seq_count);
  if (!dat) return dat.error();
  auto w = datafile::write_atomic(dir / kTableDatFile, *dat, datafile::Durability::None);
  if (!w) return w.error().message();
  return std::nullopt;
}

// Writes the table `desc` with values[c] the cells of column c into `dir`
// as a big-endian table: every manager's files big-endian, table.dat
// saying so. Throws what a writer refuses.
inline void create_big_endian_table(const fs::path& dir, const TableDesc& desc,
                                    const Values& values) {
  const std::uint64_t nrow = values.empty() ? 0 : values[0].size();
  const ColumnValues supply = [&](std::size_t c, bool) -> Result<ColumnData, TableCreateError> {
    ColumnData d;
    d.batches = batches_of(values[c]);
    return d;
  };
  if (auto failed = write_table_files(dir, desc, nrow, true, supply))
    throw std::runtime_error(*failed);
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace tessaryl::table::fixture
