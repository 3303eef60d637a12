/*
 * Common groundwork for writing column data: finding a column's values, handing them out in
 * batches, putting them into file form and streaming them to a new file. Batch sources are
 * callables that lend spans instead of giving them away, so a writer uses up one batch before
 * asking for the next. The file side sends sequential bytes through a buffered writer and
 * out-of-order pieces straight to the same descriptor. Its finish call comes last, because only
 * then is the length settled.
 */
#include "core/writable/build_group.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/sys_error.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::table {

// The result borrows pointers into desc and values, so both must outlive it. The description is
// checked first, which lets the second error quote the column's name.
Result<GroupColumn, TableCreateError> group_column(
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::size_t pos) {
  if (pos >= desc.columns.size()) {
    return Err(TableCreateError::io(fmt::format(
        "{}: data-manager column position {} is beyond the {} columns of the description",
        desc.name, pos, desc.columns.size())));
  }
  const tabledesc::ColumnDesc& c = desc.columns[pos];
  if (pos >= values.size()) {
    return Err(TableCreateError::io(
        fmt::format("{}: no value list for column {} at position {} ({} lists)", desc.name,
                    c.name, pos, values.size())));
  }
  return GroupColumn{&c, &values[pos]};
}

std::size_t number_width(record::DataType t) {
  using record::DataType;
  switch (t) {
    case DataType::Short:
    case DataType::UShort:
    case DataType::ArrayShort:
    case DataType::ArrayUShort:
      return 2;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float:
    case DataType::Complex:
    case DataType::ArrayInt:
    case DataType::ArrayUInt:
    case DataType::ArrayFloat:
    // Complex counts as 4, not 8: its two floats are swapped separately, since reversing all 8
    // bytes together would also exchange the real and imaginary parts.
    case DataType::ArrayComplex:
      return 4;
    case DataType::Double:
    case DataType::DComplex:
    case DataType::Int64:
    case DataType::ArrayDouble:
    case DataType::ArrayDComplex:
    case DataType::ArrayInt64:
      return 8;
    default:
      return 1;
  }
}

void to_file_order(std::span<std::byte> cells, record::DataType t, bool big_endian) {
  if (host_order(big_endian)) return;
  // In place: every number of the type's width with its bytes reversed.
  objstream::copy_swapped(cells.data(), cells.data(), cells.size(),
                          static_cast<std::uint32_t>(number_width(t)));
}

// Bits are only ever OR-ed in, so the caller provides (n + 7) / 8 bytes, zeroed beforehand where
// false must read as 0. With 10 values, the first 8 fill to[0] and the last two go to bits 0 and 1
// of to[1].
void pack_bits(std::span<const std::byte> from, std::byte* to) {
  const std::size_t n = from.size();
  std::size_t i = 0;
  // Eight values at a time: each byte made 0 or 1, then gathered by one
  // multiplication into the top byte, value j in bit j (the products of
  // distinct bytes land on distinct bits, so nothing carries).
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kGather = 0x0102040810204080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, from.data() + i, 8);
    // Puts from[i] in the lowest byte on big-endian hosts too, as the bit order below relies on
    // it.
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    // Adding 0x7f to the low seven bits sets bit 7 if any of them is set, and at most gives 0xfe,
    // so no byte carries into its neighbour. OR-ing x adds the byte's own top bit: 0x02 gives
    // 0x81, 0x80 gives 0xff, 0x00 stays at 0x7f.
    const std::uint64_t nonzero = ((((x & kLow7) + kLow7) | x) >> 7) & kOnes;
    // If only value 2 is set, its bit 16 times the multiplier's bit 42 gives bit 58, which the
    // shift brings to bit 2.
    to[i / 8] |= static_cast<std::byte>((nonzero * kGather) >> 56);
  }
  for (; i < n; ++i)
    if (from[i] != std::byte{0}) to[i / 8] |= static_cast<std::byte>(1u << (i % 8));
}

// Lends spans straight from the list without copying, so the list must outlive the callable and
// stay unchanged meanwhile.
CellBatches batches_of(const std::vector<record::RecordValue>& values) {
  return [&values](
             std::uint64_t first,
             std::uint64_t end) -> Result<std::span<const record::RecordValue>, TableCreateError> {
    // Testing first > end as well keeps the unsigned end - first from wrapping; first == end
    // yields an empty span.
    if (end > values.size() || first > end)
      return Err(TableCreateError::io(
          fmt::format("rows {}..{} asked of a list of {} values", first, end, values.size())));
    return std::span<const record::RecordValue>(values).subspan(first, end - first);
  };
}

CellBatches repeated(const record::RecordValue& value) {
  // Shared, so that copies of the returned std::function use one buffer; growing it through one
  // copy can invalidate a span obtained through another.
  auto copies = std::make_shared<std::vector<record::RecordValue>>();
  return [&value, copies](
             std::uint64_t first,
             std::uint64_t end) -> Result<std::span<const record::RecordValue>, TableCreateError> {
    const std::uint64_t n = end - first;
    if (copies->size() < n) copies->resize(n, value);
    return std::span<const record::RecordValue>(*copies).first(n);
  };
}

// The writer gets the raw descriptor from fd_, not from the moved-out parameter. This needs fd_
// declared before writer_, which also destroys the writer before the descriptor closes.
StreamedFile::StreamedFile(std::string name, UniqueFd fd)
    : name_(std::move(name)),
      fd_(std::move(fd)),
      writer_(std::make_unique<datafile::StreamWriter>(fd_.get())) {
  writer_->write_behind();
}

Result<StreamedFile, TableCreateError> StreamedFile::make(const NewFileMaker& make,
                                                          const std::string& name) {
  TRY_ASSIGN(MadeFile made, make(name));
  return StreamedFile(std::move(made.path), std::move(made.fd));
}

TableCreateError StreamedFile::failed(const SysError& e) const {
  return TableCreateError::io(fmt::format("{}: {}", name_, e.message()));
}

Result<void, TableCreateError> StreamedFile::put(std::span<const std::byte> bytes) {
  if (auto r = writer_->put(bytes); !r) return Err(failed(r.error()));
  return ok;
}

Result<void, TableCreateError> StreamedFile::put_or_skip(std::span<const std::byte> bytes) {
  // Only whole pieces of some size are worth a hole.
  const bool zero =
      bytes.size() >= 4096 &&
      std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
  // A single nonzero byte, or a piece shorter than 4096 bytes, sends the whole piece through put.
  if (!zero) return put(bytes);
  if (auto r = writer_->skip(bytes.size()); !r) return Err(failed(r.error()));
  return ok;
}

Result<void, TableCreateError> StreamedFile::copy_from(int src, std::uint64_t n) {
  if (auto r = writer_->copy_from(src, 0, n); !r) return Err(failed(r.error()));
  return ok;
}

Result<void, TableCreateError> StreamedFile::write_at(std::uint64_t at,
                                                      std::span<const std::byte> bytes) {
  // This write bypasses the stream writer, so it consults write_fault itself.
  if (auto fault = datafile::write_fault::check()) return Err(failed(*fault));
  if (auto r = datafile::pwrite_full(fd_.get(), at, bytes); !r) return Err(failed(r.error()));
  return ok;
}

Result<void, TableCreateError> StreamedFile::finish(std::uint64_t length) {
  // The writer must finish before the size is read, or bytes it still holds would be missing from
  // st_size.
  if (auto r = writer_->finish(); !r) return Err(failed(r.error()));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Err(failed(SysError::from_errno(errno)));
  // A hole at the very end does not by itself extend a file, so ftruncate lengthens it with zeros;
  // a file that is too long is cut.
  if (static_cast<std::uint64_t>(st.st_size) != length &&
      ::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)
    return Err(failed(SysError::from_errno(errno)));
  return ok;
}

// With the default target of 4 MiB, 16 KiB cells give 256 rows, 8-byte cells are capped at 4096,
// and an 8 MiB cell, whose quotient is 0, still gives 1.
std::uint64_t batch_rows(std::uint64_t cell_bytes, std::uint64_t target_bytes) {
  if (cell_bytes == 0) return kMaxBatchRows;
  return std::clamp<std::uint64_t>(target_bytes / cell_bytes, 1, kMaxBatchRows);
}

}  // namespace tessaryl::table
