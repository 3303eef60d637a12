// Decoders of StandardStMan cells: bytes located by StandardStManFile (or an
// IncrementalStMan value) into values of the value model, and a bulk copy of
// fixed-width scalar cells for whole-column reads. Pure functions of their
// arguments; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/ssm/error.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ssm {

// `bytes` as text, each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::byte> bytes);

// A scalar of the column's DataType from a cell's bytes (Bool: bit 0 of the
// first byte; callers holding a bit-addressed cell shift it down first). A
// 12-byte string cell longer than 8 bytes gives the "string data stored in
// string buckets" error, the signal to call read_long_string. A slice shorter
// than the value gives the object-stream truncation error.
Result<record::RecordValue, SsmError> decode_scalar(std::span<const std::byte> cell,
                                                    const tabledesc::ColumnDesc& col,
                                                    bool big_endian);

// An Array value of `shape` (taken over as given) from an element region in
// its stored encoding: Bool bits least significant first (nelem of them),
// other kinds region.size() / element size values. A region that is not a
// whole number of elements (or, for Bool, holds fewer than nelem bits) gives
// "array element region is truncated".
Result<record::RecordValue, SsmError> decode_array_elements(bool big_endian,
                                                            record::DataType element_type,
                                                            std::vector<std::uint32_t> shape,
                                                            std::uint64_t nelem,
                                                            std::span<const std::byte> region);

// The content of a String array cell (big-endian integers: ndim, dimensions,
// one skipped word, then per element a length and its text) as an array of
// strings, shape slowest axis first. Failures are "bad string reference:
// bucket 0, offset {where}, length {n}".
Result<record::ArrayValue, SsmError> decode_string_array_content(
    std::span<const std::byte> content);

// The content of a String array cell of a column whose shape is fixed
// (`shape`, first stored axis first): its elements alone, as every writer of
// the format stores them there, or, as earlier writers of this module did,
// the whole form of decode_string_array_content. The form whose parts fill
// the content exactly is taken; should both do, `shape_first` picks the
// whole form. Failures as decode_string_array_content.
Result<record::ArrayValue, SsmError> decode_fixed_string_array_content(
    std::span<const std::byte> content, std::span<const std::int64_t> shape, bool shape_first);

// n booleans starting at bit `first_bit` of `bytes`, least significant bit
// first; "array element region is truncated" when the bytes hold fewer bits.
Result<std::vector<bool>, SsmError> read_array_cell(std::span<const std::byte> bytes,
                                                    std::uint64_t first_bit, std::uint64_t n);

// Bytes of one decoded scalar of `type` in memory for decode_scalar_run and
// StandardStManFile::copy_scalar_cells: 1 for Bool, Char and UChar, 2, 4 or 8
// for the numbers, 8 for Complex, 16 for DComplex; 0 for every other type.
std::uint32_t scalar_run_width(record::DataType type);

// Copies consecutive fixed-width cells of `type` (not Bool) from the mapping
// into `out` in native byte order: a plain copy when the file's order is
// native, else each number (each part of a complex pair) byte-swapped.
// `out` must be as long as `cells` and both a whole number of cells, else
// "array element region is truncated". Bool and types without a fixed width:
// "array columns are not supported yet ({type name})".
Result<void, SsmError> decode_scalar_run(std::span<const std::byte> cells, record::DataType type,
                                         bool big_endian, std::span<std::byte> out);

}  // namespace tessaryl::ssm
